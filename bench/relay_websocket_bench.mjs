// Relay over WebSocket beside relay over TCP, in one run against the real
// server: one sender, a group of 100 and of 1,000 members, each message
// relayed to every member. Prints, per transport and fan-out, the server's
// CPU time per delivery (from /proc) and the latency until the last member
// has the message. Not a test: it asserts nothing.
//
//   node bench/relay_websocket_bench.mjs [messages]   (after a build; KEST_SERVER as for the tests)
// The server CPU figures come from clock ticks of 10 ms: run enough messages
// for the totals to be many ticks.
import { readFileSync } from 'node:fs';

import { KestClient } from '../clients/js/src/index.js';
import { ServerProcess } from '../clients/js/test/server.js';

const messages = Number(process.argv[2] ?? 200);
const fanOuts = [100, 1000];

function serverCpuMs(pid) {
  // utime and stime, fields 14 and 15 of /proc/PID/stat, in clock ticks.
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

async function members(url, movie, n) {
  const out = [];
  for (let i = 0; i < n; i += 8) {
    const batch = [];
    for (let j = i; j < Math.min(n, i + 8); j++) {
      batch.push(
        (async () => {
          const c = await KestClient.connect(url);
          await c.logon(movie, `m${j}`, 'pw');
          await c.command('JoinGroup', '@fan');
          return c;
        })(),
      );
    }
    out.push(...(await Promise.all(batch)));
  }
  return out;
}

async function run(server, transport, n) {
  const url =
    transport === 'tcp'
      ? `tcp://127.0.0.1:${server.ports.serverport}`
      : `ws://127.0.0.1:${server.ports.websocketport}/kest`;
  const movie = `bench-${transport}-${n}`;
  const group = await members(url, movie, n);
  const sender = await KestClient.connect(url);
  await sender.logon(movie, 'sender', 'pw');
  let pending = 0;
  let done = () => {};
  for (const c of group) c.on('message', (m) => m.subject === 'relay' && --pending === 0 && done());
  const latencies = [];
  const cpuBefore = serverCpuMs(server.child.pid);
  for (let i = 0; i < messages; i++) {
    pending = n;
    const all = new Promise((resolve) => (done = resolve));
    const t0 = process.hrtime.bigint();
    sender.send('@fan', 'relay', i);
    await all;
    latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const cpuMs = serverCpuMs(server.child.pid) - cpuBefore;
  for (const c of [sender, ...group]) c.close();
  latencies.sort((a, b) => a - b);
  return {
    cpuUsPerDelivery: (cpuMs * 1000) / (messages * n),
    medianMs: latencies[Math.floor(latencies.length / 2)],
    p95Ms: latencies[Math.floor(latencies.length * 0.95)],
  };
}

const server = await ServerProcess.start({
  ports: ['serverport', 'websocketport'],
  extra: 'connectionlimit = 2200\nmaxpendingperaddress = 0\nshowlogonmessages = 0\nshowjoingroupmessages = 0\nshowcreategroupmessages = 0\nshowcreatemoviemessages = 0',
});
try {
  console.log(`relay of ${messages} messages; server CPU per delivery, latency to the last member`);
  console.log('fan-out  transport  cpu/delivery   median    p95    ratio ws/tcp (cpu, median)');
  for (const n of fanOuts) {
    const tcp = await run(server, 'tcp', n);
    const ws = await run(server, 'websocket', n);
    for (const [name, r] of [['tcp', tcp], ['websocket', ws]]) {
      console.log(
        `${String(n).padStart(7)}  ${name.padEnd(9)}  ${r.cpuUsPerDelivery.toFixed(2).padStart(7)} us  ` +
          `${r.medianMs.toFixed(2).padStart(6)} ms ${r.p95Ms.toFixed(2).padStart(6)} ms`,
      );
    }
    console.log(
      `${' '.repeat(49)}${(ws.cpuUsPerDelivery / tcp.cpuUsPerDelivery).toFixed(2)}x, ${(ws.medianMs / tcp.medianMs).toFixed(2)}x`,
    );
  }
} finally {
  await server.stop();
}
