// The page of the browser tests and the benchmark: the library over the
// IndexedDB adapter, exposed to the test through `window.library`.
import { clearDatabase, configureLibraryStorage, openDatabase, openDatabaseEarly, collection, closeLibrary, currentDatabase } from '../../library.js';
import { AlbumRepository, ArtistRepository, AudioRepository, FavoriteRepository, PlayListRepository } from '../../repositories.js';
import { indexeddb_storage } from '../../storage_browser.js';

configureLibraryStorage(indexeddb_storage);

(window as unknown as { library: unknown }).library = {
  openDatabase,
  openDatabaseEarly,
  clearDatabase,
  currentDatabase,
  closeLibrary,
  collection,
  AudioRepository,
  AlbumRepository,
  ArtistRepository,
  FavoriteRepository,
  PlayListRepository,
  adapter: indexeddb_storage.adapter,
};
