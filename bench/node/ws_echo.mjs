// WebSocket echo peer for bench/bench_dispatch.sh: answers each message with
// one frame of the same text. Prints "listening on 127.0.0.1:PORT".
import { WebSocketServer } from 'ws';

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
wss.on('listening', () => console.log(`listening on 127.0.0.1:${wss.address().port}`));
wss.on('connection', (ws) => ws.on('message', (data) => ws.send(data.toString())));
