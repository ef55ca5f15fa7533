import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { collection, currentDatabase, reopenDatabase } from '../library.js';
import { AlbumRepository, AudioRepository, PlayListRepository } from '../repositories.js';
import { memory_storage } from '../storage_node.js';
import { remote_database_url, SyncManager, type SyncCredentials } from '../sync_manager.js';
import { fresh_library, ids, song, wait_for } from './fixtures.js';
import { start_peer, type Peer } from './peer.js';

let peer: Peer;
let logs: string[];
let waits: number[];
let account: string;
let credential_calls: number;
let credentials: () => Promise<SyncCredentials>;
let manager: SyncManager;

function make_manager(sleep?: (ms: number, signal: AbortSignal) => Promise<void>) {
  return new SyncManager({
    settings: { syncHost: peer.url },
    storage: memory_storage,
    accountId: () => account,
    database: currentDatabase,
    fetchCredentials: () => {
      credential_calls++;
      return credentials();
    },
    log: (message) => logs.push(message),
    sleep:
      sleep ??
      (async (ms) => {
        waits.push(ms);
      }),
  });
}

const peer_ids = async (name: string, include_deleted = false) => {
  const changes = await (peer.db(name).changes({ since: 0 }) as unknown as Promise<{ results: { id: string; deleted?: boolean }[] }>);
  return changes.results
    .filter((c) => !c.id.startsWith('_design/') && (include_deleted || !c.deleted))
    .map((c) => (c.deleted ? `-${c.id}` : c.id))
    .sort();
};

beforeEach(async () => {
  peer = await start_peer();
  logs = [];
  waits = [];
  account = '7';
  credential_calls = 0;
  credentials = async () => ({ u: 'alice', p: 'secret-pw' });
  await fresh_library('sync');
  manager = make_manager();
});

afterEach(async () => {
  manager.stop();
  await peer.close();
});

const connected = () => wait_for(() => manager.replicator?.status.status === 'idle');

describe('replication with the peer', () => {
  it("pulls only the account's channels, pushes by the filter, never the queue", async () => {
    await peer.db('s1.audios').bulkDocs([
      { _id: 'u7:p1', id: 'u7:p1', uid: '7', songName: 'mine', updateTime: 1 },
      { _id: 'u8:p2', id: 'u8:p2', uid: '8', songName: 'theirs', updateTime: 2 },
    ]);
    await peer.db('s1.albums').bulkDocs([
      { _id: 'u7:al', id: 'u7:al', uid: '7', updateTime: 1 },
      { _id: 'u8:al', id: 'u8:al', uid: '8', updateTime: 1 },
    ]);
    const audios = new AudioRepository();
    await audios.addAudio(song('u7:d1'));
    await audios.addAudio(song('local:l1'));
    await new PlayListRepository().addAudios([song('u7:d1')]);

    const seen: string[] = [];
    collection('s1.audios').addChangeListener((batch) => seen.push(...batch.keys()));
    const running = manager.start();
    await wait_for(() => seen.includes('u7:p1'));
    await wait_for(async () => (await peer_ids('s1.audios')).includes('u7:d1'));
    await connected();
    expect(logs[0]).toBe('启动同步');
    expect(logs).toContain('同步器连接成功');
    expect(ids(await audios.queryAudios(1)).sort()).toEqual(['local:l1', 'u7:d1', 'u7:p1']);
    expect(ids(await new AlbumRepository().queryAlbums(1))).toEqual(['u7:al']);
    expect(await peer_ids('s1.audios')).toEqual(['u7:d1', 'u7:p1', 'u8:p2']);
    expect(await peer_ids('s1.playlist', true)).toEqual([]);

    // A local song's deletion goes out although its content never did; a
    // purge goes nowhere.
    await audios.removeAudio({ id: 'local:l1' });
    await collection('s1.audios').purge('u7:d1');
    await wait_for(async () => (await peer_ids('s1.audios', true)).includes('-local:l1'));
    const tombstone = (await peer.db('s1.audios').get('local:l1', { revs: true, open_revs: 'all' })) as unknown as { ok: Record<string, unknown> }[];
    expect(Object.keys(tombstone[0].ok).filter((k) => !k.startsWith('_'))).toEqual(['id', 'uid']);
    await new AudioRepository().addAudio(song('u7:after'));
    await wait_for(async () => (await peer_ids('s1.audios')).includes('u7:after'));
    expect(await peer_ids('s1.audios', true)).toEqual(['-local:l1', 'u7:after', 'u7:d1', 'u7:p1', 'u8:p2']);
    expect(await peer_ids('s1.playlist', true)).toEqual([]);

    manager.stop();
    await running;
    expect(waits).toEqual([]);
  }, 20000);

  it('refused credentials restart after 3000, 6000 and 9000 ms and then give up', async () => {
    peer.accept = false;
    const running = manager.start();
    await wait_for(() => waits.length === 3 && credential_calls === 4 && manager.replicator?.status.status === 'stopped');
    await running;
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(waits).toEqual([3000, 6000, 9000]);
    expect(credential_calls).toBe(4);
    expect(logs.filter((l) => l.endsWith('毫秒开始重连同步器...'))).toEqual(['3000毫秒开始重连同步器...', '6000毫秒开始重连同步器...', '9000毫秒开始重连同步器...']);
    const stopped = logs.find((l) => l.startsWith('同步器状态发生变化:') && l.includes('"stopped"'))!;
    expect(JSON.parse(stopped.slice('同步器状态发生变化:'.length))).toMatchObject({ status: 'stopped', error: { status: 401 } });
    expect(logs.join('\n')).not.toContain('secret-pw');
  }, 20000);

  it('a connection gives the restart allowance back', async () => {
    peer.accept = false;
    manager = make_manager(async (ms) => {
      waits.push(ms);
      if (waits.length === 2) peer.accept = true;
    });
    void manager.start();
    await wait_for(() => manager._reconnectCount === 0 && manager.replicator?.status.status === 'idle');
    expect(waits).toEqual([3000, 6000]);
  }, 20000);

  it('logout stops replication without a restart', async () => {
    const running = manager.start();
    await connected();
    manager.stop();
    await running;
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(manager.replicator).toBeNull();
    expect(waits).toEqual([]);
    expect(credential_calls).toBe(1);
  }, 20000);
});

describe('starting', () => {
  it.each<[string, SyncCredentials]>([
    ['user name', { u: '0x3c1d84', p: 'secret-pw' }],
    ['password', { u: 'alice', p: '0x3c1d84' }],
  ])('the sentinel as %s leaves replication off, silently', async (_name, answer) => {
    credentials = async () => answer;
    await manager.start();
    expect(manager.replicator).toBeNull();
    expect(logs).toEqual([]);
    expect(peer.requests).toBe(0);
  });

  it('a failed credential request logs its message only', async () => {
    credentials = async () => {
      const error = Object.assign(new Error('Request failed with status code 402'), {
        config: { headers: { Authorization: 'Bearer top-secret-token' } },
      });
      throw error;
    };
    await manager.start();
    expect(logs).toEqual(['同步网关鉴权失败：Request failed with status code 402']);
    expect(manager.replicator).toBeNull();
  });

  it.each<[string, () => Promise<unknown>]>([
    ['the account changes', async () => { account = '8'; }],
    ['the database is reopened', async () => { await reopenDatabase('sync-other'); }],
    ['replication is stopped', async () => manager.stop()],
  ])('a start is abandoned when %s while credentials are fetched', async (_name, change) => {
    let answer!: (value: SyncCredentials) => void;
    credentials = () => new Promise((resolve) => (answer = resolve));
    const starting = manager.start();
    await wait_for(() => answer);
    await change();
    answer({ u: 'alice', p: 'secret-pw' });
    await starting;
    expect(manager.replicator).toBeNull();
    expect(peer.requests).toBe(0);
  });

  it('a restart wait that outlasts stop does not start', async () => {
    peer.accept = false;
    let wake!: () => void;
    manager = make_manager((ms) => {
      waits.push(ms);
      return new Promise((resolve) => (wake = resolve));
    });
    void manager.start();
    await wait_for(() => waits.length === 1);
    manager.stop();
    wake();
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(credential_calls).toBe(1);
    expect(manager.replicator).toBeNull();
  });

  it('overlapping starts keep one replicator', async () => {
    const first = manager.start();
    const second = manager.start();
    await connected();
    await first;
    expect(manager.replicator?.status.status).toBe('idle');
    manager.stop();
    await second;
  }, 20000);

  it.each([
    ['wss://sync.example.com', 'https://sync.example.com/corvelin'],
    ['wss://sync.example.com:4984/', 'https://sync.example.com:4984/corvelin'],
    ['ws://127.0.0.1:5984', 'http://127.0.0.1:5984/corvelin'],
    ['https://sync.example.com', 'https://sync.example.com/corvelin'],
    ['http://127.0.0.1:5984', 'http://127.0.0.1:5984/corvelin'],
    ['ws://sync.example.com', null],
    ['http://sync.example.com', null],
    ['ftp://sync.example.com', null],
    ['wss://user:pw@sync.example.com', null],
  ])('the endpoint from %s is %s', (host, expected) => {
    if (expected) expect(remote_database_url({ syncHost: host })).toBe(expected);
    else expect(() => remote_database_url({ syncHost: host })).toThrow();
  });
});
