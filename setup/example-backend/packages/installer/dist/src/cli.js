#!/usr/bin/env node
// An example installer backend speaking the setup app's launch protocol: it serves one page on
// loopback and announces it with a "READY <address>" line. The real backend is another project.
'use strict';
const http = require('http');
const fs = require('fs');

const args = process.argv.slice(2);
const eventsFile = process.env.QUORVEL_EXAMPLE_BACKEND_EVENTS;  // tests read what happened here
function record(event) {
  if (eventsFile) fs.appendFileSync(eventsFile, event + '\n');
}

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c]));
}

const page = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Quorvel Installer</title>
<style>
  body { margin: 0; min-height: 100vh; background: #271C30; color: #F7F1E8;
         font-family: system-ui, sans-serif; display: flex; align-items: center; justify-content: center; }
  main { max-width: 560px; text-align: center; }
  code { color: #d8c9ff; }
</style></head>
<body><main>
  <h1>Quorvel Installer</h1>
  <p>This example backend was started with <code>${escapeHtml(args.join(' '))}</code>.</p>
  <p id="status">Connecting&hellip;</p>
</main>
<script>
  fetch('/api/hello', {method: 'POST'})
    .then((r) => r.json())
    .then((info) => {
      document.getElementById('status').textContent = 'Connected to the installer (node ' + info.node + ').';
      document.title = 'Quorvel Installer — connected';
    });
</script></body></html>`;

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/') {
    record('page');
    res.writeHead(200, {'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store'});
    res.end(page);
  } else if (req.method === 'POST' && req.url === '/api/hello') {
    record('hello');
    res.writeHead(200, {'content-type': 'application/json'});
    res.end(JSON.stringify({node: process.version}));
  } else {
    res.writeHead(404, {'content-type': 'text/plain'});
    res.end('not found\n');
  }
});

function stop(signal) {
  record('stopped ' + signal);
  server.close();
  process.exit(0);
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));

server.listen(0, '127.0.0.1', () => {
  const {port} = server.address();
  record('pid ' + process.pid);
  record('args ' + JSON.stringify(args));
  record('path ' + (process.env.PATH || ''));
  console.log('Quorvel example installer backend');
  console.log(`READY http://127.0.0.1:${port}/`);
});
