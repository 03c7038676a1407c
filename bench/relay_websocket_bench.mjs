// Relay over WebSocket beside relay over TCP, in one run against the real
// server: one sender, a group of 100 and of 1,000 members, each message
// relayed to every member. Prints, per transport and fan-out, the server's
// CPU time per delivery and the latency until the last member has the
// message. Not a test: it asserts nothing.
//
//   node bench/relay_websocket_bench.mjs [messages] [rounds]
//   (after a build; KEST_SERVER as for the tests)
// messages is the count at the largest fan-out; a smaller group gets as many
// more messages as make the same number of deliveries (10x at 100 members),
// so that its figures are not left to a few hundred short rounds.
//
// Both transports are measured alike, interleaved: the members of both are
// connected before anything is measured, a few messages warm each path up,
// and then the messages of each transport are sent in rounds, each round one
// block per transport, the first transport of a round alternating. So drift
// of the machine (other load, the JavaScript engine warming up) falls on both
// evenly. The server's CPU time is read from the scheduler's figures
// (nanoseconds) around each block; the load client's own CPU time per
// delivery is shown too, since the latency includes its handling of every
// message. Besides the ratios over all messages, the
// lowest and highest ratio of a single round show how much runs swing.
import { readFileSync, readdirSync } from 'node:fs';

import { KestClient } from '../clients/js/src/index.js';
import { ServerProcess } from '../clients/js/test/server.js';

const messages = Number(process.argv[2] ?? 500);
const rounds = Math.max(1, Math.min(messages, Number(process.argv[3] ?? 10)));
const warmUp = 20;
const fanOuts = [100, 1000];
const messagesAt = (n) => Math.round((messages * fanOuts[fanOuts.length - 1]) / n);
const transports = ['tcp', 'websocket'];

// The CPU time of every thread of the process in milliseconds: the
// scheduler's running time where the system keeps it, else the clock ticks
// (10 ms each) of utime and stime.
function serverCpuMs(pid) {
  try {
    let ns = 0;
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      ns += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    }
    return ns / 1e6;
  } catch {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
  }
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

// One sender and n members on one transport, ready to relay.
async function relay(server, transport, n) {
  const url =
    transport === 'tcp'
      ? `tcp://127.0.0.1:${server.ports.serverport}`
      : `ws://127.0.0.1:${server.ports.websocketport}/kest`;
  const movie = `bench-${transport}-${n}`;
  const group = await members(url, movie, n);
  const sender = await KestClient.connect(url);
  await sender.logon(movie, 'sender', 'pw');
  const r = { n, pending: 0, done: () => {}, clients: [sender, ...group] };
  for (const c of group) c.on('message', (m) => m.subject === 'relay' && --r.pending === 0 && r.done());
  // Sends count messages one after the other, each once the last has
  // arrived; returns the latency of each and the server's CPU time.
  r.block = async (count) => {
    const latencies = [];
    const clientBefore = process.cpuUsage();
    const cpuBefore = serverCpuMs(server.child.pid);
    for (let i = 0; i < count; i++) {
      r.pending = n;
      const all = new Promise((resolve) => (r.done = resolve));
      const t0 = process.hrtime.bigint();
      sender.send('@fan', 'relay', i);
      await all;
      latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    const cpuMs = serverCpuMs(server.child.pid) - cpuBefore;
    const client = process.cpuUsage(clientBefore);
    return { latencies, cpuMs, clientMs: (client.user + client.system) / 1000 };
  };
  return r;
}

const median = (xs) => xs[Math.floor(xs.length / 2)];
const sorted = (xs) => [...xs].sort((a, b) => a - b);

async function measure(server, n) {
  const total = messagesAt(n);
  const paths = {};
  for (const t of transports) paths[t] = await relay(server, t, n);
  for (const t of transports) await paths[t].block(warmUp);
  const totals = Object.fromEntries(transports.map((t) => [t, { latencies: [], cpuMs: 0, clientMs: 0, sent: 0 }]));
  const roundRatios = { cpu: [], median: [] };
  for (let round = 0; round < rounds; round++) {
    const count = Math.floor((total * (round + 1)) / rounds) - Math.floor((total * round) / rounds);
    const order = round % 2 === 0 ? transports : [...transports].reverse();
    const results = {};
    for (const t of order) results[t] = await paths[t].block(count);
    for (const t of transports) {
      totals[t].latencies.push(...results[t].latencies);
      totals[t].cpuMs += results[t].cpuMs;
      totals[t].clientMs += results[t].clientMs;
      totals[t].sent += count;
    }
    roundRatios.cpu.push(results.websocket.cpuMs / results.tcp.cpuMs);
    roundRatios.median.push(median(sorted(results.websocket.latencies)) / median(sorted(results.tcp.latencies)));
  }
  for (const t of transports) for (const c of paths[t].clients) c.close();
  const figures = {};
  for (const t of transports) {
    const latencies = sorted(totals[t].latencies);
    figures[t] = {
      cpuUsPerDelivery: (totals[t].cpuMs * 1000) / (totals[t].sent * n),
      clientUsPerDelivery: (totals[t].clientMs * 1000) / (totals[t].sent * n),
      medianMs: median(latencies),
      p95Ms: latencies[Math.floor(latencies.length * 0.95)],
    };
  }
  return { figures, roundRatios };
}

const server = await ServerProcess.start({
  ports: ['serverport', 'websocketport'],
  extra: 'connectionlimit = 2600\nmaxpendingperaddress = 0\nshowlogonmessages = 0\nshowjoingroupmessages = 0\nshowcreategroupmessages = 0\nshowcreatemoviemessages = 0',
});
const x = (v) => `${v.toFixed(2)}x`;
const spread = (vs) => `${x(Math.min(...vs))}..${x(Math.max(...vs))}`;
try {
  console.log(
    `relay of ${fanOuts.map((n) => `${messagesAt(n)} messages to ${n}`).join(' and ')} members ` +
      `per transport, in ${rounds} interleaved rounds; ` +
      'server CPU per delivery, latency to the last member',
  );
  console.log('fan-out  transport  cpu/delivery   median      p95   (load client cpu/delivery)');
  for (const n of fanOuts) {
    const { figures, roundRatios } = await measure(server, n);
    for (const t of transports) {
      const r = figures[t];
      console.log(
        `${String(n).padStart(7)}  ${t.padEnd(9)}  ${r.cpuUsPerDelivery.toFixed(2).padStart(7)} us  ` +
          `${r.medianMs.toFixed(2).padStart(6)} ms ${r.p95Ms.toFixed(2).padStart(6)} ms   ` +
          `(${r.clientUsPerDelivery.toFixed(2)} us)`,
      );
    }
    const ws = figures.websocket;
    const tcp = figures.tcp;
    console.log(
      `${' '.repeat(9)}ws/tcp     ${x(ws.cpuUsPerDelivery / tcp.cpuUsPerDelivery).padStart(7)}     ` +
        `${x(ws.medianMs / tcp.medianMs).padStart(6)}  ${x(ws.p95Ms / tcp.p95Ms).padStart(6)}` +
        `   (single rounds: cpu ${spread(roundRatios.cpu)}, median ${spread(roundRatios.median)})`,
    );
  }
} finally {
  await server.stop();
}
