'use strict';
// The peer a user might pick instead: connect, send the request as one binary message, parse
// each message as JSON and print the same line the program prints, one write per line.
// Usage: node client.js wss://localhost:PORT   (trusted roots: NODE_EXTRA_CA_CERTS)
const WebSocket = require('ws');

const url = process.argv[2] || 'wss://localhost:47443';
const request = JSON.stringify({ token: 'bench-token', kind: 'cdn', name: 'www', namespace: 'demo' });

function line(r) {
  if (r === null || typeof r !== 'object') return null;
  const server = typeof r.server === 'string' ? r.server : '';
  const code = Number.isInteger(r.code) ? r.code : 0;
  if (server === '') return `[error] ${code}: ${typeof r.message === 'string' ? r.message : ''}\n`;
  const name = server.split('.')[0];
  const word = code !== 200 ? 'Error' : r.reconciled === true ? 'OK' : 'Stale';
  const chars = [...name].length;
  return ' '.repeat(Math.max(0, 15 - chars)) + name + ': ' + word + '\n';
}

const ws = new WebSocket(url, { perMessageDeflate: false });
ws.on('open', () => ws.send(Buffer.from(request), { binary: true }));
ws.on('message', (data) => {
  let r;
  try {
    r = JSON.parse(data);
  } catch {
    return;
  }
  const text = line(r);
  if (text !== null) process.stdout.write(text);
});
ws.on('close', () => process.exit(0));
ws.on('error', (e) => {
  process.stdout.write(`[error] ${e.message}\n`);
  process.exit(1);
});
