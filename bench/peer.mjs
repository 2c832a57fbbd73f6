// The benchmark's peer: @tus/server with @tus/file-store, as a user would run it.
// Usage: node peer.mjs <port, 0 picks one> <store directory>
// Prints "peer listening on 127.0.0.1:<port>" once it accepts connections.
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';

const [port = '0', directory] = process.argv.slice(2);
if (!directory) {
  console.error('usage: node peer.mjs PORT STORE_DIR');
  process.exit(2);
}
const server = new Server({ path: '/files', datastore: new FileStore({ directory }) });
const listener = server.listen(Number(port), '127.0.0.1', () => {
  console.log(`peer listening on 127.0.0.1:${listener.address().port}`);
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
