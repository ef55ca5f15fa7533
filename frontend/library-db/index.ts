// The library database of the front end: what other parts may use.
export { appBus, AppBus } from './app_bus.js';
export {
  BatchError,
  Collection,
  DocumentError,
  MutableDocument,
  type ChangeBatch,
  type ChangeListener,
  type DocumentChange,
  type ListenerToken,
} from './collection.js';
export { Database, type HeldDatabase } from './database.js';
export { configureLibraryLog } from './dropped.js';
export {
  ALBUMS,
  ARTISTS,
  AUDIOS,
  FAVORITES,
  PLAYLIST,
  GUEST_DATABASE,
  clearDatabase,
  collection,
  configureLibraryStorage,
  currentDatabase,
  databaseExists,
  deleteDatabase,
  libraryStorage,
  openDatabase,
  openDatabaseEarly,
  reopenDatabase,
  writeToOpenDatabase,
  type CollectionName,
} from './library.js';
export * from './records.js';
export {
  AlbumRepository,
  ArtistRepository,
  AudioRepository,
  FavoriteRepository,
  PlayListRepository,
  PAGE_SIZE,
  configureLibraryAccount,
  cursor_of,
  type ListCursor,
  type AccountSource,
  type Clock,
} from './repositories.js';
export { Replicator, type ReplicatorActivity, type ReplicatorStatus } from './replicator.js';
export { SyncManager, type SyncCredentials, type SyncManagerDependencies, type SyncSettings } from './sync_manager.js';
export type { Storage } from './storage.js';
