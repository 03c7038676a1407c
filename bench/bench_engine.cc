// bench-deps: kest_db_engine
// Seek and skip times of the table engine on a 100,000-record table with a character tag and a
// number tag, on real files in a temporary folder, and what syncing costs: one change (an
// append, a field write-back) with syncing off, the default, and on. Prints one line per
// measurement.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "db/engine/engine_result.h"
#include "db/engine/table.h"

using kest::db::engine::Context;
using kest::db::engine::kEof;
using kest::db::engine::kOk;
using kest::db::engine::Table;
using Clock = std::chrono::steady_clock;

namespace {

// Averages the time elapsed since start over count operations, so loops of different lengths
// compare directly. The clock is read on entry, before any printing, and count must not be zero.
double Micros(Clock::time_point start, long count) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
         static_cast<double>(count);
}

// Scatters consecutive i over the key space, so appends reach the ID tag out of key order. 1000003
// is prime, so ids stay distinct for i below it: 1 gives u0007919, and 127 gives 1005713 %
// 1000003, u0005710.
std::string Id(long i) {
  char b[16];
  std::snprintf(b, sizeof b, "u%07ld", (i * 7919) % 1000003);
  return b;
}

int Fail(const char* what, int rc) {
  std::fprintf(stderr, "bench_engine: %s failed: %s\n", what, kest::db::engine::ResultText(rc));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long records = argc > 1 ? std::atol(argv[1]) : 100000;
  char tmpl[] = "/tmp/kest-bench-XXXXXX";
  // mkdtemp replaces the X's in place, which is why tmpl is a writable array and dir is copied
  // from it only afterwards.
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl, path = dir + "/bench.dbf";
  Context ctx;
  int rc = Table::Create(ctx, path, 0x03,
                         {{"ID", 'C', 12, 0}, {"NAME", 'C', 30, 0}, {"SCORE", 'N', 8, 2}});
  if (rc != kOk) return Fail("create", rc);
  auto t = Table::Open(ctx, path, &rc);
  if (!t) return Fail("open", rc);
  if ((rc = t->CreateTag("ID", "ID", true)) != kOk) return Fail("tag ID", rc);
  if ((rc = t->CreateTag("SCORE", "SCORE", false)) != kOk) return Fail("tag SCORE", rc);

  auto start = Clock::now();
  // SCORE runs through 10,000 values from 0 to 2499.75 in quarter steps, so at the default 100,000
  // records each value occurs ten times and its tag holds many equal keys.
  for (long i = 0; i < records; ++i) {
    if ((rc = t->BeginAppend()) != kOk) return Fail("append", rc);
    (void)t->WriteText(1, Id(i));
    (void)t->WriteText(2, "name of " + Id(i));
    (void)t->WriteNumber(3, static_cast<double>((i * 31) % 10000) / 4);
    if ((rc = t->Unlock()) != kOk) return Fail("append", rc);
  }
  std::printf("append with 2 tags:      %8.2f us/record (%ld records)\n", Micros(start, records),
              records);

  // Syncing: every change is flushed to the disk twice (journal, then data) before it returns.
  for (bool durable : {false, true}) {
    ctx.SetDurable(durable);
    // Fewer changes are made with syncing on because each waits for the disk; the average per
    // change stays comparable.
    const long changes = durable ? 300 : 3000;
    start = Clock::now();
    for (long i = 0; i < changes; ++i) {
      // Record numbers start at 1, hence the added 1: i = 0, 1, 2 visit records 1, 8, 15, wrapping
      // at records.
      if ((rc = t->Go(1 + (i * 7) % records)) != kOk || (rc = t->Lock(t->RecNo())) != kOk)
        return Fail("lock", rc);
      (void)t->WriteNumber(3, static_cast<double>(i % 1000));
      if ((rc = t->Unlock()) != kOk) return Fail("write-back", rc);
    }
    std::printf("write-back, sync %-3s:    %8.2f us/change\n", durable ? "on" : "off",
                Micros(start, changes));
  }
  ctx.SetDurable(false);

  if ((rc = t->SelectTag("ID")) != kOk) return Fail("select", rc);
  // The fixed seed repeats the same picks on each run, and the range 0 to records - 1 covers just
  // the appended ids, so a failed seek is an error.
  std::mt19937 rng(7);
  std::uniform_int_distribution<long> pick(0, records - 1);
  const long seeks = 20000;
  start = Clock::now();
  for (long i = 0; i < seeks; ++i) {
    if ((rc = t->Seek(Id(pick(rng)))) != kOk) return Fail("seek", rc);
  }
  std::printf("seek (hit), ID tag:      %8.2f us\n", Micros(start, seeks));
  start = Clock::now();
  // The trailing x matches no stored id, as those end in a digit: pick 42 seeks u42x. Not finding
  // it is expected, so the result is dropped.
  for (long i = 0; i < seeks; ++i) (void)t->Seek("u" + std::to_string(pick(rng)) + "x");
  std::printf("seek (miss), ID tag:     %8.2f us\n", Micros(start, seeks));

  for (const char* tag : {"ID", "SCORE"}) {
    (void)t->SelectTag(tag);
    long n = 0;
    start = Clock::now();
    for (rc = t->Top(); rc == kOk; rc = t->Skip(1)) ++n;
    // A complete walk ends with kEof after exactly records steps; for SCORE this also shows that
    // equal keys are each visited.
    if (rc != kEof || n != records) return Fail("skip", rc);
    std::printf("skip(1), %-6s tag:      %8.2f us (%ld records)\n", tag, Micros(start, n), n);
  }
  t->SelectRecordOrder();
  long n = 0;
  start = Clock::now();
  for (rc = t->Top(); rc == kOk; rc = t->Skip(1)) ++n;
  std::printf("skip(1), record order:   %8.2f us (%ld records)\n", Micros(start, n), n);
  (void)t->Close();
  // The old table object is gone before the clock starts, so only the reopening is timed.
  t.reset();
  start = Clock::now();
  t = Table::Open(ctx, path, &rc);
  std::printf("open with validation:    %8.2f ms\n", Micros(start, 1) / 1000);
  start = Clock::now();
  auto c = t->Clone(&rc);
  std::printf("clone:                   %8.2f ms\n", Micros(start, 1) / 1000);
  c.reset();
  t.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
