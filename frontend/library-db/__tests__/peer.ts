// A CouchDB-protocol peer on 127.0.0.1 standing in for the synchronisation
// service: express-pouchdb over memory databases, Basic credentials, and a
// "sync_gateway/bychannel" filter that routes documents by their account.
import express from 'express';
import expressPouchDB from 'express-pouchdb';
import type { AddressInfo } from 'node:net';
import type { Server } from 'node:http';
import { NodePouchDB } from '../storage_node.js';
import type { PouchDatabase } from '../storage.js';

const KINDS: Record<string, string> = {
  's1.audios': 'audio',
  's1.albums': 'album',
  's1.artists': 'artist',
  's1.favorites': 'favorite',
  's1.playlist': 'playlist',
};

let peers = 0;

export interface Peer {
  url: string;
  db(collection: string): PouchDatabase;
  // Whether the peer accepts the user "alice" with password "secret-pw".
  accept: boolean;
  requests: number;
  close(): Promise<void>;
}

export async function start_peer(): Promise<Peer> {
  const PeerDB = NodePouchDB.defaults({ adapter: 'memory', prefix: `peer${process.pid}-${++peers}-` });
  const app = express();
  const peer = { accept: true, requests: 0 } as Peer;
  let in_flight = 0;
  app.use((req: { headers: Record<string, string | undefined> }, res: any, next: () => void) => {
    peer.requests++;
    in_flight++;
    res.once('close', () => in_flight--);
    const header = req.headers.authorization ?? '';
    const expected = 'Basic ' + Buffer.from('alice:secret-pw').toString('base64');
    if (!peer.accept || header !== expected) {
      res.status(401).json({ error: 'unauthorized', reason: 'Name or password is incorrect.' });
      return;
    }
    next();
  });
  app.use('/', expressPouchDB(PeerDB, { mode: 'minimumForPouchDB', inMemoryConfig: true }));
  const server: Server = app.listen(0, '127.0.0.1');
  await new Promise((resolve) => server.once('listening', resolve));
  const { port } = server.address() as AddressInfo;
  const dbs = new Map<string, PouchDatabase>();
  for (const [collection, kind] of Object.entries(KINDS)) {
    const db = new PeerDB(`corvelin.${collection}`) as PouchDatabase;
    await db.put({
      _id: '_design/sync_gateway',
      filters: {
        bychannel: `function (doc, req) {
          var wanted = String((req.query && req.query.channels) || '').split(',');
          return wanted.indexOf('channel.${kind}.' + doc.uid) !== -1;
        }`,
      },
    });
    dbs.set(collection, db);
  }
  peer.url = `http://127.0.0.1:${port}`;
  peer.db = (collection) => dbs.get(collection)!;
  peer.close = async () => {
    // A stopped replication still has requests on the way; cutting them off
    // mid-answer makes the client's fetch fail after the test has ended.
    const deadline = Date.now() + 2000;
    while (in_flight > 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 10));
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  };
  return peer;
}
