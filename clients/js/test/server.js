// The real server binary for live tests: started in a folder of its own with
// a configuration on free loopback ports, stopped by its pid. KEST_SERVER
// names the binary; by default the one of the normal build.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const serverBinary =
  process.env.KEST_SERVER ?? fileURLToPath(new URL('../../../build/apps/kest-server/kest-server', import.meta.url));

export const haveServer = existsSync(serverBinary);

// Whether port can be listened on now (resolves the port, or 0 when not).
function bindable(port) {
  return new Promise((resolve) => {
    const probe = createServer();
    probe.once('error', () => resolve(0));
    probe.listen(port, '127.0.0.1', () => {
      const { port: got } = probe.address();
      probe.close(() => resolve(got));
    });
  });
}

// The lowest port the system hands out for outgoing connections.
function lowestEphemeralPort() {
  try {
    return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {
    return 32768;
  }
}

// A free loopback port other than those in taken. A port the system picks is
// one of its ephemeral ports, which an outgoing connection (or the next pick)
// may take before the server binds it; below that range a port is only taken
// by a listener that asks for it, so the port comes from there, at random.
export async function freePort(taken = []) {
  const lowest = 10000;
  const high = lowestEphemeralPort();
  for (let attempt = 0; high - lowest >= 1000 && attempt < 200; attempt++) {
    const port = lowest + Math.floor(Math.random() * (high - lowest));
    if (!taken.includes(port) && (await bindable(port)) === port) return port;
  }
  for (;;) {
    const port = await bindable(0);
    if (!taken.includes(port)) return port;
  }
}

export class ServerProcess {
  // extra: more configuration lines; each port key given in ports gets a free port.
  static async start({ extra = '', ports = ['serverport'] } = {}) {
    const server = new ServerProcess();
    server.folder = mkdtempSync(join(tmpdir(), 'kest-js-'));
    server.ports = {};
    for (const key of ports) server.ports[key] = await freePort(Object.values(server.ports));
    const lines = Object.entries(server.ports).map(([key, port]) => `${key} = ${port}`);
    lines.push('bindaddress = 127.0.0.1', 'connectionlimit = 20', extra);
    writeFileSync(join(server.folder, 'Ambly.cfg'), lines.join('\n') + '\n');
    server.output = '';
    server.child = spawn(serverBinary, ['-C', server.folder], { stdio: ['pipe', 'pipe', 'pipe'] });
    server.child.stdout.on('data', (d) => (server.output += d));
    server.child.stderr.on('data', (d) => (server.output += d));
    try {
      await server.waitFor(' Waiting for incoming connections.\n');
    } catch (error) {
      await server.stop();
      throw error;
    }
    return server;
  }

  waitFor(text, timeoutMs = 5000) {
    return new Promise((resolve, reject) => {
      const deadline = Date.now() + timeoutMs;
      const check = () => {
        if (this.output.includes(text)) return resolve();
        if (this.child.exitCode !== null || Date.now() > deadline) {
          return reject(new Error(`server never printed ${JSON.stringify(text)}; output:\n${this.output}`));
        }
        setTimeout(check, 10);
      };
      check();
    });
  }

  async stop() {
    if (this.child.exitCode === null) {
      const ended = new Promise((resolve) => this.child.once('exit', resolve));
      process.kill(this.child.pid, 'SIGTERM');
      await ended;
    }
    rmSync(this.folder, { recursive: true, force: true });
  }
}
