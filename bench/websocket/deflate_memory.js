#!/usr/bin/env node
// Peers of the memory benchmark of the bridge's compressing WebSocket path
// (deflate_memory.sh), built on the `ws` package of the relay's test peer.
//
//   node deflate_memory.js upstream
//     Echo server on 127.0.0.1 that accepts permessage-deflate; prints its
//     port on its first line. Each message comes back in fragments of 4 MiB
//     (each under the bridge's 16 MiB frame limit once compressed); a text
//     message "bomb N" is answered with N zero bytes in one message, which
//     deflate shrinks about a thousandfold. Prints one JSON line per Close it
//     receives, with its code.
//   node deflate_memory.js load URL CONNECTIONS MESSAGES SIZE
//     CONNECTIONS clients on URL, all at once, each sending MESSAGES messages
//     of SIZE bytes one after the other (in 4 MiB fragments) and checking
//     that each echo is the same; prints one JSON line with the outcome.
//   node deflate_memory.js bomb URL SIZE
//     One client that asks for a bomb of SIZE bytes; prints one JSON line
//     with how its connection closed and whether any message arrived.
'use strict';

const path = require('path');
const WebSocket = require(
  path.join(__dirname, '../../bridge/src/codesys_visu_proxy/testing/ws_peer/node_modules/ws'));

const kFragment = 4 << 20;
const kMaxPayload = 256 << 20;

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function sendInFragments(ws, data, isBinary) {
  let at = 0;
  do {
    const end = Math.min(data.length, at + kFragment);
    ws.send(data.subarray(at, end), { binary: isBinary, fin: end === data.length });
    at = end;
  } while (at < data.length);
}

function upstream() {
  const wss = new WebSocket.WebSocketServer({
    host: '127.0.0.1',
    port: 0,
    maxPayload: kMaxPayload,
    perMessageDeflate: true,
  });
  wss.on('listening', () => out({ port: wss.address().port }));
  wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => {
      const text = !isBinary && data.length < 64 ? data.toString() : '';
      if (/^bomb \d+$/.test(text)) ws.send(Buffer.alloc(Number(text.slice(5))), { binary: true });
      else sendInFragments(ws, data, isBinary);
    });
    ws.on('close', (code) => out({ event: 'close', code }));
    ws.on('error', () => {});
  });
}

// Text that deflate shrinks to about three quarters, as real traffic
// shrinks somewhat: base64 of random bytes.
function payload(size) {
  return Buffer.from(require('crypto').randomBytes(Math.ceil((size * 3) / 4)).toString('base64')).subarray(0, size);
}

function connect(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { maxPayload: kMaxPayload, perMessageDeflate: true });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

async function load(url, connections, messages, size) {
  const data = payload(size);
  const started = Date.now();
  let echoed = 0;
  const failures = [];
  await Promise.all(
    Array.from({ length: connections }, async () => {
      try {
        const ws = await connect(url);
        for (let i = 0; i < messages; ++i) {
          const echo = new Promise((resolve, reject) => {
            ws.once('message', resolve);
            ws.once('close', (code) => reject(new Error(`closed with ${code}`)));
          });
          sendInFragments(ws, data, true);
          const back = await echo;
          if (!back.equals(data)) throw new Error('the echo differs');
          ++echoed;
          ws.removeAllListeners('close');
        }
        const closed = new Promise((resolve) => ws.once('close', resolve));
        ws.close(1000);
        await closed;
      } catch (err) {
        failures.push(String(err.message || err));
      }
    }),
  );
  out({ ok: failures.length === 0, echoed, seconds: (Date.now() - started) / 1000, failures });
}

async function bomb(url, size) {
  const ws = await connect(url);
  let messages = 0;
  ws.on('message', () => ++messages);
  ws.on('error', () => {});
  const closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  ws.send(`bomb ${size}`);
  const code = await closed;
  out({ ok: messages === 0, close: code, messages });
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'upstream') upstream();
else if (mode === 'load') load(args[0], Number(args[1]), Number(args[2]), Number(args[3])).then(() => process.exit(0));
else if (mode === 'bomb') bomb(args[0], Number(args[1])).then(() => process.exit(0));
else {
  process.stderr.write('usage: deflate_memory.js upstream | load URL CONNECTIONS MESSAGES SIZE | bomb URL SIZE\n');
  process.exit(2);
}
