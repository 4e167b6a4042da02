#!/usr/bin/env node
// WebSocket peers for the relay's tests, built on the `ws` package.
//
//   node peer.js server [deflate] [ping] [fragment]
//     Echo server on 127.0.0.1 (accepting permessage-deflate with "deflate";
//     sending a Ping "from-upstream" to each new connection with "ping";
//     echoing messages over 256 bytes in 4 fragments with a Ping "mid-echo"
//     after the second with "fragment"), port chosen by the kernel. A text
//     message "bomb N" is answered with N zero bytes in one binary message
//     instead of its echo. Prints one JSON
//     line per event: {"event":"listening","port":N} first, then connection
//     (url, raw headers), message (kind, length, text of short text
//     messages), ping, pong and close (code, reason). Runs until killed.
//
//   node peer.js client URL SCENARIO
//     Runs one scenario against URL and prints one JSON line with "ok" and
//     what it saw; exits 0 when the scenario held, 1 otherwise.
//       echo   text, binary and a 10 MiB binary message come back unchanged,
//              then a Close 1000 with a reason is answered
//       echo-small  the same without the 10 MiB message
//       ping   a Ping is answered by the proxy and by the echo server, once
//              each (a message's echo after the second answer shows no more)
//       hold   a message goes both ways, then {"ready":true}; after a line on
//              standard input another message goes both ways
//       dropped  the connection opens and then ends; reports the close code
//                and how long it took
//       fragmented  a 10 MiB binary message sent in 4 fragments with a Ping
//                   "mid-message" after the second comes back unchanged, and
//                   the Ping is answered twice (by the proxy and the server),
//                   then a text comes back unchanged
//       bomb   asks the server for 65 MiB of zeros, which must not arrive;
//              reports how the connection closed
'use strict';

const crypto = require('crypto');
const WebSocket = require('ws');

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// Sends `data` as one message in 4 fragments, with a Ping carrying `ping`
// after the second.
function sendInFragments(ws, data, isBinary, ping) {
  const quarter = Math.ceil(data.length / 4);
  for (let i = 0; i < 4; ++i) {
    ws.send(data.subarray(i * quarter, (i + 1) * quarter), { binary: isBinary, fin: i === 3 });
    if (i === 1) ws.ping(ping);
  }
}

function server(options) {
  const wss = new WebSocket.WebSocketServer({
    host: '127.0.0.1',
    port: 0,
    maxPayload: 128 << 20,
    perMessageDeflate: options.includes('deflate'),
  });
  wss.on('listening', () => out({ event: 'listening', port: wss.address().port }));
  wss.on('connection', (ws, req) => {
    out({ event: 'connection', url: req.url, headers: req.rawHeaders, extensions: ws.extensions });
    if (options.includes('ping')) ws.ping('from-upstream');
    ws.on('message', (data, isBinary) => {
      const event = { event: 'message', binary: isBinary, length: data.length };
      if (!isBinary && data.length <= 256) event.text = data.toString();
      if (data.length > 256) event.sha256 = crypto.createHash('sha256').update(data).digest('hex');
      out(event);
      const bomb = !isBinary && /^bomb \d+$/.test(event.text || '');
      if (bomb) ws.send(Buffer.alloc(Number(event.text.slice(5))), { binary: true });
      else if (options.includes('fragment') && data.length > 256) sendInFragments(ws, data, isBinary, 'mid-echo');
      else ws.send(data, { binary: isBinary });
    });
    ws.on('ping', (data) => out({ event: 'ping', data: data.toString() }));
    ws.on('pong', (data) => out({ event: 'pong', data: data.toString() }));
    ws.on('close', (code, reason) => out({ event: 'close', code, reason: reason.toString() }));
    ws.on('error', (err) => out({ event: 'error', message: err.message }));
  });
}

function client(url, scenario) {
  const started = Date.now();
  const ws = new WebSocket(url, { headers: { 'x-probe': 'relay-test', cookie: 'session=abc' }, maxPayload: 128 << 20 });
  const result = { ok: false, scenario };
  let finished = false;
  const finish = (ok, extra) => {
    if (finished) return;
    finished = true;
    Object.assign(result, extra, { ok });
    out(result);
    process.exit(ok ? 0 : 1);
  };
  setTimeout(() => finish(false, { error: 'scenario timed out' }), 20000);
  ws.on('error', (err) => {
    result.errors = (result.errors || []).concat(err.message);
  });
  const received = [];
  let waiter = null;
  ws.on('message', (data, isBinary) => {
    received.push({ data, isBinary });
    if (waiter) waiter();
  });
  const nextMessage = () =>
    new Promise((resolve) => {
      const take = () => {
        waiter = null;
        resolve(received.shift());
      };
      if (received.length) take();
      else waiter = take;
    });
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));

  ws.on('open', async () => {
    result.opened_ms = Date.now() - started;
    try {
      if (scenario === 'echo' || scenario === 'echo-small') {
        const text = 'hello through the relay \u2713';
        ws.send(text);
        let m = await nextMessage();
        if (m.isBinary || m.data.toString() !== text) return finish(false, { error: 'text echo differs' });
        const small = Buffer.from([...Array(256).keys()]);
        ws.send(small);
        m = await nextMessage();
        if (!m.isBinary || !m.data.equals(small)) return finish(false, { error: 'binary echo differs' });
        if (scenario === 'echo') {
          const big = crypto.randomBytes(10 << 20);
          ws.send(big);
          m = await nextMessage();
          if (!m.isBinary || !m.data.equals(big)) return finish(false, { error: '10 MiB echo differs' });
          result.big_sha256 = crypto.createHash('sha256').update(big).digest('hex');
        }
        ws.close(1000, 'bye from client');
        const c = await closed;
        return finish(true, { close: c });
      }
      if (scenario === 'ping') {
        const pongs = [];
        let twoPongs;
        const gotTwo = new Promise((resolve) => (twoPongs = resolve));
        ws.on('pong', (data) => {
          pongs.push(data.toString());
          if (pongs.length === 2) twoPongs();
        });
        ws.ping('probe-1');
        await gotTwo;
        // A message sent now comes back after any further answer to the Ping.
        ws.send('after the ping');
        await nextMessage();
        ws.close(1000);
        await closed;
        // One answer from the proxy, one forwarded from the server.
        return finish(pongs.length === 2 && pongs.every((p) => p === 'probe-1'), { pongs });
      }
      if (scenario === 'hold') {
        ws.send('before the stop');
        let m = await nextMessage();
        if (m.data.toString() !== 'before the stop') return finish(false, { error: 'echo differs' });
        out({ ready: true });
        await new Promise((resolve) => process.stdin.once('data', resolve));
        ws.send('after the stop');
        m = await nextMessage();
        if (m.data.toString() !== 'after the stop') return finish(false, { error: 'echo differs' });
        ws.close(1000);
        return finish(true, { close: await closed });
      }
      if (scenario === 'fragmented') {
        const pongs = [];
        ws.on('pong', (data) => pongs.push(data.toString()));
        const big = crypto.randomBytes(10 << 20);
        sendInFragments(ws, big, true, 'mid-message');
        let m = await nextMessage();
        if (!m.isBinary || !m.data.equals(big)) return finish(false, { error: 'fragmented echo differs' });
        result.big_sha256 = crypto.createHash('sha256').update(big).digest('hex');
        // A message sent now comes back after any answer to the Ping.
        ws.send('after the fragments');
        m = await nextMessage();
        if (m.data.toString() !== 'after the fragments') return finish(false, { error: 'text echo differs' });
        ws.close(1000);
        await closed;
        return finish(pongs.length === 2 && pongs.every((p) => p === 'mid-message'), { pongs });
      }
      if (scenario === 'bomb') {
        ws.send(`bomb ${65 << 20}`);
        const c = await closed;
        return finish(received.length === 0, { close: c, messages: received.length });
      }
      if (scenario === 'dropped') {
        const c = await closed;
        return finish(true, { close: c, closed_ms: Date.now() - started });
      }
      finish(false, { error: 'unknown scenario' });
    } catch (err) {
      finish(false, { error: String(err) });
    }
  });
  ws.on('unexpected-response', (req, res) => finish(false, { error: 'unexpected response', status: res.statusCode }));
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'server') server(args);
else if (mode === 'client') client(args[0], args[1]);
else {
  process.stderr.write('usage: peer.js server | client URL SCENARIO\n');
  process.exit(2);
}
