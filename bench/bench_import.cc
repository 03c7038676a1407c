// bench-deps: kest_db_engine
// Bulk loads with the real kest-dbf: "import" of a CSV file of N rows into an empty table with a
// unique character tag and a number tag, for N from 10,000 to 1,000,000 (or the sizes given as
// arguments), on real files in a temporary folder. Prints the time and the cost per row, which
// should stay flat as N grows; the table is checked afterwards.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Runs the tool with its output thrown away; its exit status.
int Run(const std::string& tool, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    FILE* null = std::fopen("/dev/null", "w");
    if (null != nullptr) {
      dup2(fileno(null), 1);
      dup2(fileno(null), 2);
    }
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000, 200000, 1000000};
  const std::string tool =
      (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
       "apps/kest-dbf/kest-dbf")
          .string();
  if (!std::filesystem::exists(tool)) {
    std::fprintf(stderr, "bench_import: build kest-dbf first (%s)\n", tool.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/kest-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl, table = dir + "/t.dbf", csv = dir + "/rows.csv";
  int status = 0;
  for (long n : sizes) {
    {
      std::ofstream out(csv, std::ios::binary | std::ios::trunc);
      out << "ID,NAME,SCORE\n";
      char line[96];
      for (long i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "u%09ld,name of row %ld,%ld.%02ld\n",
                      (i * 7919) % 1000000007, i, (i * 31) % 10000, i % 100);
        out << line;
      }
    }
    std::filesystem::remove(table);
    std::filesystem::remove(dir + "/t.cdx");
    if (Run(tool, {"create", table, "ID:C:12", "NAME:C:30", "SCORE:N:8:2"}) != 0 ||
        Run(tool, {"tag", "add", table, "ID", "ID", "unique"}) != 0 ||
        Run(tool, {"tag", "add", table, "SCORE", "SCORE"}) != 0) {
      std::fprintf(stderr, "bench_import: could not make the table\n");
      status = 1;
      break;
    }
    auto start = Clock::now();
    int rc = Run(tool, {"import", table, csv});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    bool checked = rc == 0 && Run(tool, {"check", table}) == 0;
    std::printf("import %8ld rows, unique tag + number tag: %7.2f s  %6.2f us/row  %s\n", n,
                seconds, seconds * 1e6 / static_cast<double>(n), checked ? "check ok" : "FAILED");
    if (!checked) status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
