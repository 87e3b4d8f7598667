// A TCP relay between a client and the host that cuts connections as a
// mobile link drops them: after a given number of bytes from the client it
// passes on exactly what came, ends the host's side and drops the client's.
// A relay may also hold new connections until told to go on, so that a test
// can wait for the host to take in what arrived before the client comes
// back; or go down as a network does, cutting every connection and
// refusing new ones until it is up again.
"use strict";

const net = require("node:net");

// cutAfter(n): the byte count after which the n-th connection (from 0) is
// cut, or Infinity to let it be. holdAfterCut: each cut holds the relay.
async function startRelay({ port, cutAfter = () => Infinity, holdAfterCut = false }) {
  let connections = 0;
  let held = null; // the connections waiting while held, as functions that start them
  let down = false;
  const open = new Set();
  const cuts = new Set(); // what cuts each relayed connection
  // sent: what clients sent; passed: what reached the host.
  const stats = { sent: 0, passed: 0, cuts: 0 };

  const relay = (client) => {
    const limit = cutAfter(connections++);
    const upstream = net.connect(port, "127.0.0.1");
    open.add(upstream);
    upstream.on("close", () => open.delete(upstream));
    let passed = 0;
    const cut = () => {
      cuts.delete(cut);
      ++stats.cuts;
      if (holdAfterCut) held = held || [];
      client.removeAllListeners("data");
      upstream.end(); // what was passed on reaches the host, then its end
      client.destroy();
    };
    cuts.add(cut);
    client.on("close", () => cuts.delete(cut));
    client.on("data", (data) => {
      stats.sent += data.length;
      const room = limit - passed;
      const take = data.length <= room ? data : data.subarray(0, Math.max(0, room));
      passed += take.length;
      stats.passed += take.length;
      if (take.length > 0) upstream.write(take);
      if (passed >= limit) cut();
    });
    upstream.on("data", (data) => client.write(data));
    client.on("end", () => upstream.end());
    upstream.on("end", () => client.end());
    client.on("error", () => upstream.destroy());
    upstream.on("error", () => client.destroy());
    client.on("close", () => upstream.end());
  };

  const server = net.createServer((client) => {
    open.add(client);
    client.on("close", () => open.delete(client));
    if (down) {
      client.destroy();
      return;
    }
    if (held) {
      client.pause();
      held.push(() => { relay(client); client.resume(); });
      return;
    }
    relay(client);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    stats,
    // The network goes: every connection is cut, and new ones are refused.
    goDown() {
      down = true;
      for (const cut of [...cuts]) cut();
    },
    comeUp() { down = false; },
    release() {
      const waiting = held || [];
      held = null;
      for (const start of waiting) start();
    },
    close() {
      for (const socket of open) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

module.exports = { startRelay };
