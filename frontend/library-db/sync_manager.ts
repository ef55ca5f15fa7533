// Replication of the signed-in account's library with the synchronisation
// service, restarted a bounded number of times after it stops.

import type { Database } from './database.js';
import { ALBUMS, ARTISTS, AUDIOS, FAVORITES } from './library.js';
import { Replicator, type ReplicatedCollection, type ReplicatorStatus } from './replicator.js';
import type { Storage } from './storage.js';

export interface SyncSettings {
  // The synchronisation service's WebSocket base, a build setting:
  // "wss://host[:port]"; plain "ws" is accepted for loopback only.
  syncHost: string;
}

// The replication credentials from GET "/sys/sync_gateway/auth".
export interface SyncCredentials {
  u: string;
  p: string;
}

export interface SyncManagerDependencies {
  settings: SyncSettings;
  storage: Storage;
  // The account id of the configuration's "account", read at call time.
  accountId: () => string;
  // The open library database, read at call time.
  database: () => Database | null;
  fetchCredentials: () => Promise<SyncCredentials>;
  log: (message: string) => void;
  // Waits; resolves early (or never, it does not matter) once aborted.
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
}

export type ReplicatorStatusListener = (status: ReplicatorStatus) => void;

const REMOTE_DATABASE = 'corvelin';
const MAX_RESTARTS = 3;
const RESTART_STEP_MS = 3000;

function abortable_sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal.addEventListener('abort', () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

// The peer speaks the CouchDB replication protocol over HTTP(S) on the same
// host, so the WebSocket base names it: wss becomes https, ws becomes http
// (loopback only, the tests' peer). https and loopback http are taken as
// they are.
const SCHEMES: Record<string, { to: string; loopbackOnly: boolean }> = {
  'wss:': { to: 'https:', loopbackOnly: false },
  'https:': { to: 'https:', loopbackOnly: false },
  'ws:': { to: 'http:', loopbackOnly: true },
  'http:': { to: 'http:', loopbackOnly: true },
};

// The remote database's URL, "<https origin>/corvelin".
export function remote_database_url(settings: SyncSettings): string {
  const url = new URL(settings.syncHost);
  const loopback = ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
  const scheme = SCHEMES[url.protocol];
  if (!scheme || (scheme.loopbackOnly && !loopback)) {
    throw new Error('the synchronisation host must use wss');
  }
  if (url.username || url.password) throw new Error('the synchronisation host must not carry credentials');
  const host = url.port ? `${url.hostname}:${url.port}` : url.hostname;
  return `${scheme.to}//${host}/${REMOTE_DATABASE}`;
}

function message_of(error: unknown): string {
  if (error instanceof Error) return error.message;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : String(error);
}

export class SyncManager {
  readonly _localDocIdPrefix = 'local';
  readonly _nonAuthId = '0x3c1d84';
  replicator: Replicator | null = null;
  statusChangeEvents: ReplicatorStatusListener[] = [];
  _reconnectCount = 0;

  private m_deps: SyncManagerDependencies;
  // Every start and stop begins a new generation; a start or a restart
  // wait that belongs to an older one gives up.
  private m_generation = 0;
  private m_restart_abort = new AbortController();

  constructor(dependencies: SyncManagerDependencies) {
    this.m_deps = dependencies;
  }

  addReplicatorStatusListener(listener: ReplicatorStatusListener): void {
    this.statusChangeEvents.push(listener);
  }

  // Empties the listeners first, so the "stopped" that follows does not
  // schedule a restart; cancels a restart that is waiting.
  stop(): void {
    this.m_generation++;
    this.statusChangeEvents = [];
    this.m_restart_abort.abort();
    this.m_restart_abort = new AbortController();
    const replicator = this.replicator;
    this.replicator = null;
    replicator?.stop();
  }

  // Finishes when the replicator's run ends (or when the start gives up).
  async start(): Promise<void> {
    this.stop();
    const generation = this.m_generation;
    const { accountId, database, fetchCredentials, log } = this.m_deps;
    // The account and database this start is for; if either changes while
    // the credentials are fetched, the start is abandoned.
    const account = accountId();
    const db = database();
    if (!db) return;

    let credentials: SyncCredentials;
    try {
      credentials = await fetchCredentials();
    } catch (error) {
      // The message only: the error can carry the request and its headers.
      log(`同步网关鉴权失败：${message_of(error)}`);
      return;
    }
    if (generation !== this.m_generation || accountId() !== account || database() !== db || !db.isOpen) return;
    if (!credentials || typeof credentials.u !== 'string' || typeof credentials.p !== 'string') {
      log('同步网关鉴权失败：凭据无效');
      return;
    }
    if (credentials.u === this._nonAuthId || credentials.p === this._nonAuthId) return;

    let remote: string;
    try {
      remote = remote_database_url(this.m_deps.settings);
    } catch (error) {
      log(`同步网关地址无效：${message_of(error)}`);
      return;
    }
    const replicator = new Replicator(
      {
        remoteDatabaseUrl: remote,
        credentials: { username: credentials.u, password: credentials.p },
        collections: this.collections(db, account),
      },
      this.m_deps.storage,
    );
    this.replicator = replicator;
    replicator.setStatusCallback((status) => {
      for (const listener of [...this.statusChangeEvents]) listener(status);
    });
    this.addReplicatorStatusListener((status) => this.on_status(status, generation));
    log('启动同步');
    await replicator.start();
  }

  private collections(db: Database, account: string): ReplicatedCollection[] {
    const prefix = this._localDocIdPrefix;
    return [
      {
        collection: db.collection(AUDIOS),
        pullChannels: [`channel.audio.${account}`],
        push: true,
        // Deletions always go; local songs' content never leaves the machine.
        pushFilter: (properties, flags) => flags.deleted || !String(properties.id ?? '').startsWith(prefix),
      },
      { collection: db.collection(ALBUMS), pullChannels: [`channel.album.${account}`], push: true },
      { collection: db.collection(ARTISTS), pullChannels: [`channel.artist.${account}`], push: true },
      { collection: db.collection(FAVORITES), pullChannels: [`channel.favorite.${account}`], push: true },
    ];
  }

  private on_status(status: ReplicatorStatus, generation: number) {
    const { log } = this.m_deps;
    log(`同步器状态发生变化:${JSON.stringify(status)}`);
    if (status.status === 'stopped' && this._reconnectCount < MAX_RESTARTS) {
      this._reconnectCount++;
      const wait = RESTART_STEP_MS * this._reconnectCount;
      const signal = this.m_restart_abort.signal;
      const sleep = this.m_deps.sleep ?? abortable_sleep;
      void sleep(wait, signal).then(() => {
        if (signal.aborted || generation !== this.m_generation) return;
        log(`${wait}毫秒开始重连同步器...`);
        void this.start();
      });
    } else if (status.status === 'idle' || status.status === 'busy') {
      this._reconnectCount = 0;
      log('同步器连接成功');
    }
  }
}
