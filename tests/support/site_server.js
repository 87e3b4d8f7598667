// Starts ostrel-host on a loopback port over a private copy of the built
// extension folder, so that a test may write files there. With tls, the host
// listens for HTTPS only, with a self-signed certificate made for the run.
"use strict";

const { execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

function makeCertificate(folder) {
  const cert = path.join(folder, "cert.pem");
  const key = path.join(folder, "key.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-days", "2", "-keyout", key, "-out", cert, "-subj", "/O=Ostrel Browser Test/CN=localhost",
    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], { stdio: "ignore" });
  return ["--tls-listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key];
}

// extraArgs go to ostrel-host as they are; the metrics endpoint is always on.
async function startSite({ hostBinary, siteDir, tls = false, extraArgs = [] }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-site-"));
  const site = path.join(root, "site");
  fs.cpSync(siteDir, site, { recursive: true });
  // Start from no proxy, as a fresh installation does.
  fs.rmSync(path.join(site, "js", "serverfunctions.js"), { force: true });
  fs.mkdirSync(path.join(site, "MobileLog"), { recursive: true });

  const listen = tls ? makeCertificate(root) : ["--listen", "127.0.0.1:0"];
  const host = spawn(hostBinary, [...listen, "--extension", path.join(site, "OstrelHelper.dll"),
    "--metrics-listen", "127.0.0.1:0", ...extraArgs],
  { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  host.stderr.on("data", (chunk) => { stderr += chunk; });

  const [baseUrl, metricsUrl] = await new Promise((resolve, reject) => {
    let stdout = "";
    const fail = (why) => reject(new Error(why + "\n" + stderr));
    host.once("error", (e) => fail("ostrel-host did not start: " + e.message));
    host.once("exit", (code) => fail("ostrel-host exited with " + code + " before listening"));
    host.stdout.on("data", (chunk) => {
      stdout += chunk;
      const line = /^listening on (https?:\/\/\S+)\r?\n/m.exec(stdout);
      const metrics = /^metrics on (http:\/\/\S+)\r?\n/m.exec(stdout);
      if (line && metrics) resolve([line[1], metrics[1]]);
    });
  });

  return {
    baseUrl,   // ends with the script path and "/"
    metricsUrl,
    site,
    // One sample of the host's metrics, by name with labels.
    async metric(name) {
      const text = await (await fetch(metricsUrl)).text();
      const line = text.split("\n").find((l) => l.startsWith(name + " "));
      return line === undefined ? undefined : Number(line.slice(name.length + 1));
    },
    // Ends the host at once, as a machine that goes away would.
    kill() {
      host.kill("SIGKILL");
    },
    async stop() {
      if (host.exitCode === null && host.signalCode === null) {
        const exited = new Promise((resolve) => host.once("exit", resolve));
        host.kill("SIGTERM");
        await exited;
      }
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

module.exports = { startSite };
