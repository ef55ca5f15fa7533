// A replicator over PouchDB's live replication: per collection one pull and
// one push against a CouchDB-protocol peer, reported as one status.

import type { Collection } from './collection.js';
import type { Properties } from './query.js';
import type { PouchDatabase, PouchDoc, PouchReplication, RemoteCredentials, Storage } from './storage.js';
import { dropped } from './dropped.js';

export type ReplicatorActivity = 'stopped' | 'offline' | 'connecting' | 'idle' | 'busy';

export interface ReplicatorStatus {
  status: ReplicatorActivity;
  // Present when the replicator stopped because of an error; the message
  // only, never the request that failed.
  error?: { message: string; status?: number };
}

export type PushFilter = (properties: Properties, flags: { deleted: boolean }) => boolean;

export interface ReplicatedCollection {
  collection: Collection;
  // Pull only the documents of these channels (the peer's
  // "sync_gateway/bychannel" filter); null for no pull.
  pullChannels: string[] | null;
  push: boolean;
  pushFilter?: PushFilter;
}

export interface ReplicatorConfiguration {
  // Base URL of the remote database, e.g. "https://sync.example/corvelin";
  // each collection lives at "<base>.<scope>.<collection>".
  remoteDatabaseUrl: string;
  credentials: RemoteCredentials;
  collections: ReplicatedCollection[];
}

const CHANNEL_FILTER = 'sync_gateway/bychannel';

type LegState = 'connecting' | 'busy' | 'idle' | 'offline' | 'stopped';

interface Leg {
  replication: PouchReplication;
  state: LegState;
}

function error_of(value: unknown): { message: string; status?: number } {
  const error = value as { message?: unknown; reason?: unknown; status?: unknown } | null;
  const message = String(error?.message || error?.reason || 'replication failed');
  return typeof error?.status === 'number' ? { message, status: error.status } : { message };
}

function properties_of(doc: PouchDoc): Properties {
  const properties: Properties = {};
  for (const [key, value] of Object.entries(doc)) if (!key.startsWith('_')) properties[key] = value as Properties[string];
  return properties;
}

export class Replicator {
  private m_configuration: ReplicatorConfiguration;
  private m_storage: Storage;
  private m_legs: Leg[] = [];
  private m_remotes: PouchDatabase[] = [];
  private m_status: ReplicatorStatus = { status: 'stopped' };
  private m_listener: ((status: ReplicatorStatus) => void) | null = null;
  private m_finished: (() => void) | null = null;
  private m_running = false;
  private m_run = 0;

  constructor(configuration: ReplicatorConfiguration, storage: Storage) {
    this.m_configuration = configuration;
    this.m_storage = storage;
  }

  get status(): ReplicatorStatus {
    return this.m_status;
  }

  // One callback receives every status change.
  setStatusCallback(listener: (status: ReplicatorStatus) => void): void {
    this.m_listener = listener;
  }

  // Runs until the replicator stops (by `stop` or by a fatal error).
  start(): Promise<void> {
    if (this.m_running) throw new Error('replicator already running');
    this.m_running = true;
    const done = new Promise<void>((resolve) => (this.m_finished = resolve));
    this.report({ status: 'connecting' });
    const prepared = this.m_storage.prepare_replication?.();
    if (!prepared) {
      this.open_legs();
      return done;
    }
    // A stop while the storage prepares has finished this run (and another may have begun).
    const run = ++this.m_run;
    const current = () => this.m_running && run === this.m_run;
    prepared.then(
      () => current() && this.open_legs(),
      (error: unknown) => current() && this.finish(error_of(error)),
    );
    return done;
  }

  stop(): void {
    if (!this.m_running) return;
    this.finish(undefined);
  }

  private open_legs() {
    const { remoteDatabaseUrl, credentials } = this.m_configuration;
    for (const replicated of this.m_configuration.collections) {
      const remote = this.m_storage.remote(`${remoteDatabaseUrl}.${replicated.collection.name}`, credentials);
      this.m_remotes.push(remote);
      const local = replicated.collection.pouch;
      if (replicated.pullChannels) {
        this.add_leg(
          this.m_storage.replicate(remote, local, {
            live: true,
            retry: true,
            filter: CHANNEL_FILTER,
            query_params: { channels: replicated.pullChannels.join(',') },
          }),
        );
      }
      if (replicated.push) {
        const filter = replicated.pushFilter;
        this.add_leg(
          this.m_storage.replicate(local, remote, {
            live: true,
            retry: true,
            ...(filter ? { filter: (doc: PouchDoc) => filter(properties_of(doc), { deleted: doc._deleted === true }) } : {}),
          }),
        );
      }
    }
    if (this.m_legs.length === 0) this.finish(undefined);
  }

  private add_leg(replication: PouchReplication) {
    const leg: Leg = { replication, state: 'connecting' };
    this.m_legs.push(leg);
    replication
      .on('active', () => this.set_leg(leg, 'busy'))
      // A pause with an error means PouchDB lost the peer and retries.
      .on('paused', (error?: unknown) => this.set_leg(leg, error ? 'offline' : 'idle'))
      // Refused credentials end a replication for good; so does any error
      // that PouchDB does not retry. The whole replicator stops with it.
      .on('error', (error?: unknown) => this.finish(error_of(error)))
      .on('complete', () => this.set_leg(leg, 'stopped'));
  }

  private set_leg(leg: Leg, state: LegState) {
    if (!this.m_running) return;
    leg.state = state;
    const states = this.m_legs.map((l) => l.state);
    let combined: ReplicatorActivity;
    if (states.every((s) => s === 'stopped')) {
      this.finish(undefined);
      return;
    } else if (states.includes('offline')) combined = 'offline';
    else if (states.includes('connecting')) combined = 'connecting';
    else if (states.includes('busy')) combined = 'busy';
    else combined = 'idle';
    if (combined !== this.m_status.status) this.report({ status: combined });
  }

  private finish(error: { message: string; status?: number } | undefined) {
    if (!this.m_running) return;
    this.m_running = false;
    for (const leg of this.m_legs) leg.replication.cancel();
    this.m_legs = [];
    for (const remote of this.m_remotes) void remote.close().catch(dropped('关闭同步远端失败：'));
    this.m_remotes = [];
    this.report(error ? { status: 'stopped', error } : { status: 'stopped' });
    const finished = this.m_finished;
    this.m_finished = null;
    finished?.();
  }

  private report(status: ReplicatorStatus) {
    this.m_status = status;
    this.m_listener?.(status);
  }
}
