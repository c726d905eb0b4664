// A small HTTPS server for the updater's network tests, on a free loopback port that it prints
// on its first line. Paths: /small (5 bytes), /big (300000 bytes), /missing (404), /redirect
// (302 to /small). Arguments: the certificate and key files.
import { readFileSync } from 'node:fs';
import https from 'node:https';

const big = Buffer.alloc(300000, 0).map((_, i) => i % 251);
const server = https.createServer({ cert: readFileSync(process.argv[2]), key: readFileSync(process.argv[3]) }, (req, res) => {
  if (req.url === '/missing') return res.writeHead(404, { 'Content-Length': 0 }).end();
  if (req.url === '/redirect') return res.writeHead(302, { Location: '/small', 'Content-Length': 0 }).end();
  const body = req.url === '/small' ? Buffer.from('hello') : big;
  res.writeHead(200, { 'Content-Length': body.length });
  res.end(body);
});
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));
