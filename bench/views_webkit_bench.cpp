// The library in the real program's WebKitGTK page (under Xvfb, through the test hook) with
// 20,000 songs, 2,000 albums and 1,000 artists: reopening the database and showing the first
// page of the song list, later pages, the snapshot and a keyword search; the screens as the
// user sees them (the song list's first page right after start, a 50-row page drawn as the list
// is scrolled to 2,000 rows, a search from the header's Enter to its results drawn); and the
// memory of all the program's processes with the empty and the full library. Prints
// milliseconds and MiB; asserts nothing. Run: build/tests/corvelin_views_webkit_bench
// (CORVELIN_TESTABLE set).

#include "program_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace corvelin::test {
namespace {

using nlohmann::json;

constexpr char const* library = R"(
    const until = async (check) => {
      for (let i = 0; i < 400; i++) { const v = await check(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); }
      throw new Error('timed out');
    };
    const lib = await until(() => window.corvelinLibrary && window.corvelinLibrary.currentDatabase() && window.corvelinLibrary);
)";

// Helpers for timing what is drawn: `drawn(check)` resolves with the time at which `check()`
// first holds, checked at each change of the page, and the page has been laid out with it (the
// paint that follows is not waited for). Timers of a page that is not shown may not run, so
// nothing here waits on one.
constexpr char const* screens = R"(
    const router = document.querySelector('#app').__vue_app__.config.globalProperties.$router;
    const drawn = (check) => new Promise((resolve) => {
      const done = () => { void document.body.offsetHeight; resolve(performance.now()); };
      if (check()) return done();
      const changes = new MutationObserver(() => { if (check()) { changes.disconnect(); done(); } });
      changes.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
    });
    const round = (v) => Math.round(v * 10) / 10;
    const listed = () => Number(document.querySelector('.layout-view [data-role=song-row]')?.getAttribute('aria-setsize') ?? 0);
)";

// The proportional set size, in MiB, of the process and everything it started (the web view's
// processes).
double program_pss_mib(pid_t leader)
{
    std::map<pid_t, pid_t> parents;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...: the name may hold spaces, so read after its last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[std::stoi(name)] = parent;
    }
    auto descends = [&](pid_t pid) {
        for (int depth = 0; depth < 16 && pid > 1; ++depth, pid = parents[pid])
            if (pid == leader)
                return true;
        return false;
    };
    long kib = 0;
    for (auto const& [pid, parent] : parents) {
        if (!descends(pid))
            continue;
        // The first line names the range; then "Key: value kB" lines.
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(rollup, line))
            if (line.rfind("Pss:", 0) == 0)
                kib += std::stol(line.substr(4));
    }
    return kib / 1024.0;
}

// Resolves once the snapshots of the listed collections (which searches need) have loaded,
// and the page has drawn twice since.
constexpr char const* snapshots_loaded = R"(
      for (const name of ['s1.artists', 's1.albums', 's1.audios']) await lib.collection(name).loadSnapshot();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return true;
)";

// A fresh start showing the song list: how long its first page takes to be drawn (the
// snapshots load in the background meanwhile), and then, once they have loaded, the memory.
struct Started {
    std::unique_ptr<Program> program;
    double first_page_ms;
    double pss_mib;
};

Started start_on_song_list(Sandbox const& sandbox)
{
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    page_job(*program, std::string(library) + "return true;");
    auto first = page_job(*program, std::string(screens) + R"(
      // Where the time goes: when the list asks for its first page, and how long the read takes.
      const proto = window.corvelinLibrary.AudioRepository.prototype;
      const read = proto.queryAudiosAfter;
      let asked = null;
      proto.queryAudiosAfter = function (...args) {
        const at = performance.now();
        return read.apply(this, args).then((rows) => { asked ??= `asked after ${round(at - t)} ms, read in ${round(performance.now() - at)} ms`; return rows; });
      };
      // The window may have no size yet (hidden at start-up): the list draws the rows of its
      // view once it has one.
      let sized = innerHeight > 0 ? 0 : null;
      const on_resize = () => { if (innerHeight > 0) sized ??= performance.now() - t; };
      addEventListener('resize', on_resize);
      const t = performance.now();
      router.push('/audio');
      const mounted = await drawn(() => !!document.querySelector('#audio-scroll'));
      const end = await drawn(() => listed() > 0 || !!document.querySelector('.layout-view [data-role=list-end]'));
      proto.queryAudiosAfter = read;
      removeEventListener('resize', on_resize);
      asked = `${asked}; the screen mounted after ${round(mounted - t)} ms; the window had a size ${sized === null ? 'not yet' : `after ${round(sized)} ms`}`;
      const steps = performance.getEntriesByType('mark').filter((m) => m.name.startsWith('corvelin:'))
        .map((m) => `${m.name.slice(9)} ${round(m.startTime)}`).join(', ');
      return { ms: round(end - t), at: round(t), steps, asked };
    )");
    std::cout << "  (start-up steps, ms on the page's clock: " << first.at("steps").get<std::string>()
              << "; the song list asked for at " << first.at("at") << "; its first page "
              << first.at("asked").get<std::string>() << ")" << std::endl;
    page_job(*program, std::string(library) + snapshots_loaded);
    double pss = program_pss_mib(program->child().pid());
    return {std::move(program), first.at("ms").get<double>(), pss};
}

TEST(ViewsWebKitBench, LibraryOfTwentyThousandSongs)
{
    double empty_pss = 0;
    {
        Sandbox empty_box;
        empty_pss = start_on_song_list(empty_box).pss_mib;
    }
    Sandbox sandbox;
    // The filled library can be kept between runs: with $CORVELIN_BENCH_LIBRARY naming a
    // folder, a run fills the library once and copies the program's data folder (its web
    // storage among it) there, and later runs start from that copy.
    namespace fs = std::filesystem;
    char const* kept = std::getenv("CORVELIN_BENCH_LIBRARY");
    auto const data = sandbox.local_data();
    if (kept && fs::exists(fs::path(kept) / "data")) {
        fs::create_directories(data);
        fs::copy(fs::path(kept) / "data", data, fs::copy_options::recursive);
    } else {
        auto program = Program::start(sandbox);
        program->wait_for_page("main");
        // Written through the collections, as the program's own writes are, so that the persisted
        // list index holds every row once `settled()` resolves.
        constexpr char const* names = R"(
          const names = ['晴天', '七里香', 'Blue Moon', 'Yesterday', 'Hotel California', '稻香', 'Numb', 'Hello'];
          const to_document = ({ _id, ...properties }) => new lib.MutableDocument(_id, properties);
        )";
        // Seeded a part at a time, each part's list index written before the next.
        for (int from = 0; from < 20000; from += 2000)
            page_job(*program,
                     std::string(library) + names + "const from = " + std::to_string(from) + ";" + R"(
              const songs = [];
              for (let i = from; i < from + 2000; i++) {
                const id = `uguest:${(i * 2654435761 >>> 0).toString(16).padStart(8, '0')}${i}`;
                songs.push({ _id: id, id, uid: 'guest', fileName: `f${i}`, songName: `${names[i % names.length]} ${i}`, path: '/music',
                  albumId: `al${i % 2000}`, albumName: `Album ${i % 2000}`, albumImg: 'images/default_cover.png',
                  artistIds: `ar${i % 1000}`, artistNames: `Artist ${i % 1000}`, size: 4000000 + i, fileId: `f${i}`,
                  fileExt: 'mp3', audioFrom: 'ALIYUN_DRIVE', tags: ['aliyun'], duration: 200, durationFmt: '03:20',
                  createTime: 1_700_000_000_000 + i, updateTime: 1_700_000_000_000 + i, hasMetadata: true,
                  playCount: i % 7, topPick: i % 50 === 0 ? i : -1, indexAlbum: i % 12 });
              }
              const audios = lib.collection('s1.audios');
              for (let i = 0; i < songs.length; i += 500) await audios.updateMultiple(songs.slice(i, i + 500).map(to_document), { bestEffort: true });
              await audios.settled();
              return true;
            )");
        page_job(*program, std::string(library) + names + R"(
          const albums = Array.from({ length: 2000 }, (_, i) => ({ _id: `uguest:al${i}`, id: `uguest:al${i}`, uid: 'guest', albumId: `al${i}`,
            albumName: `Album ${i} ${names[i % names.length]}`, albumImg: 'k', artistName: 'a', artistId: `ar${i % 1000}`,
            albumRelease: '2001', createTime: i, updateTime: i }));
          await lib.collection('s1.albums').updateMultiple(albums.map(to_document), { bestEffort: true });
          const artists = Array.from({ length: 1000 }, (_, i) => ({ _id: `uguest:ar${i}`, id: `uguest:ar${i}`, uid: 'guest',
            artistId: `ar${i}`, artistName: `Artist ${i} ${names[i % names.length]}`, artistImg: 'k', createTime: i, updateTime: i }));
          await lib.collection('s1.artists').updateMultiple(artists.map(to_document), { bestEffort: true });
          for (const name of ['s1.audios', 's1.albums', 's1.artists']) await lib.collection(name).settled();
          return true;
        )");
        // The list index follows the database's change feed too, and an open catches up from the
        // last change it saw: the program ends only once it has seen every change, so the next
        // start begins where a user's would, caught up.
        page_job(*program, std::string(library) + R"(
          for (const name of ['s1.audios', 's1.albums', 's1.artists']) {
            const c = lib.collection(name);
            const { update_seq } = await c.pouch.info();
            while (Number(c.m_row_store.m_seq) < Number(update_seq)) await new Promise((r) => setTimeout(r, 100));
            await c.settled();
          }
          return true;
        )");
        program.reset();
        if (kept) {
            fs::create_directories(kept);
            fs::copy(data, fs::path(kept) / "data", fs::copy_options::recursive);
        }
    }
    std::unique_ptr<Program> program;
    auto full = start_on_song_list(sandbox);
    program = std::move(full.program);
    std::cout << "song list, first page drawn right after start (20,000 songs): " << full.first_page_ms
              << " ms" << std::endl;
    std::cout << "memory, all processes, song list shown, snapshots loaded: empty library " << empty_pss
              << " MiB, 20,000 songs " << full.pss_mib << " MiB (+" << full.pss_mib - empty_pss << ")"
              << std::endl;

    // The header's search, Enter to the results drawn: a keyword of 2,500 songs. The query
    // alone is timed right after, through the same repositories the screen uses.
    auto searches = page_job(*program, std::string(library) + screens + R"(
      const input = document.querySelector('[data-role=search]');
      const result = [];
      for (const [word, hits] of [['blue', 2500], ['hello', 2500], ['七里香', 2500]]) {
        input.value = word;
        input.dispatchEvent(new Event('input'));
        const t = performance.now();
        input.dispatchEvent(new KeyboardEvent('keyup', { key: 'Enter', bubbles: true }));
        const end = await drawn(() => [...document.querySelectorAll('.el-tabs__item')].some((e) => e.textContent.trim() === `歌曲 ${hits}`)
          && document.querySelector('.layout-view [data-role=song-row]')?.textContent.toLowerCase().includes(word));
        result.push([`search "${word}", Enter to ${hits} results drawn`, round(end - t)]);
        result.push(['  rows drawn', document.querySelectorAll('.layout-view [data-role=song-row]').length]);
        const q = performance.now();
        await Promise.all([new lib.AudioRepository().queryAudiosByKeyword(word), new lib.AlbumRepository().queryAlbumsByKeyword(word),
          new lib.ArtistRepository().queryArtistsByKeyword(word)]);
        result.push(['  the query alone (songs, albums, artists)', round(performance.now() - q)]);
      }
      return result;
    )");
    for (auto const& entry : searches)
        std::cout << entry.at(0).get<std::string>() << ": " << entry.at(1).dump() << std::endl;

    // The song list scrolled to 2,000 rows, a page at a time.
    page_job(*program, std::string(library) + screens + R"(
      await router.push('/audio');
      await drawn(() => listed() >= 50);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return true;
    )");
    double before_rows = program_pss_mib(program->child().pid());
    auto scrolled = page_job(*program, std::string(library) + screens + R"(
      const scroll = document.querySelector('#audio-scroll');
      // Where a page's time goes: when the list asks for it, and when its rows are read.
      const proto = window.corvelinLibrary.AudioRepository.prototype;
      const read = proto.queryAudiosAfter;
      let asked = 0;
      let answered = 0;
      proto.queryAudiosAfter = function (...args) {
        asked = performance.now();
        return read.apply(this, args).then((rows) => { answered = performance.now(); return rows; });
      };
      const times = [];
      const steps = [];
      while (listed() < 2000) {
        const had = listed();
        const t = performance.now();
        scroll.scrollTo(0, scroll.scrollHeight);
        const end = await drawn(() => listed() >= had + 50 &&
          [...document.querySelectorAll('.layout-view [data-role=song-row]')].some((e) => Number(e.getAttribute('aria-posinset')) === had + 1));
        times.push(end - t);
        steps.push([asked - t, answered - asked, end - answered]);
      }
      proto.queryAudiosAfter = read;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const median = (i) => round(steps.map((s) => s[i]).sort((a, b) => a - b)[steps.length >> 1]);
      return { times, rows: document.querySelectorAll('.layout-view [data-role=song-row]').length, listed: listed(),
        steps: `asked after ${median(0)} ms, read in ${median(1)} ms, drawn ${median(2)} ms after (medians)` };
    )");
    double after_rows = program_pss_mib(program->child().pid());
    auto times = scrolled.at("times").get<std::vector<double>>();
    std::sort(times.begin(), times.end());
    std::cout << "song list, a 50-row page drawn after scrolling to the end (" << times.size() << " pages to "
              << scrolled.at("listed") << " rows): median " << times[times.size() / 2] << " ms, at most "
              << times.back() << " ms; " << scrolled.at("rows") << " rows drawn at the end" << std::endl;
    std::cout << "  (a page " << scrolled.at("steps").get<std::string>() << ")" << std::endl;
    std::cout << "memory after scrolling 2,000 rows: " << before_rows << " -> " << after_rows << " MiB (+"
              << after_rows - before_rows << ")" << std::endl;

    // A fresh page, as at start-up: the old document is marked, so the wait is for the new one.
    program->eval("main",
                  "window.__benchOldPage = true; setTimeout(() => location.reload(), 0); return true");
    bool reloaded = eventually([&] {
        try {
            return program->eval("main",
                                 "return !window.__benchOldPage && location.protocol === 'app:' && "
                                 "document.readyState === 'complete' && !!window.__CORVELIN__",
                                 std::chrono::milliseconds(3000)) == true;
        } catch (std::exception const&) {
            return false;
        }
    });
    ASSERT_TRUE(reloaded);
    auto timings = page_job(*program, std::string(library) + R"(
      const ms = async (fn) => { const t = performance.now(); await fn(); return Math.round((performance.now() - t) * 10) / 10; };
      const audios = new lib.AudioRepository();
      const cursor = (row) => [row.updateTime, row.id];
      const result = {};
      let first = [];
      result['open'] = await ms(() => lib.reopenDatabase('guest'));
      result['first page of songs'] = await ms(async () => { first = await audios.queryAudiosAfter(null); });
      let second = [];
      result['next page, before the snapshot'] = await ms(async () => { second = await audios.queryAudiosAfter(cursor(first[49])); });
      result['a third page, before the snapshot'] = await ms(() => audios.queryAudiosAfter(cursor(second[49])));
      result['snapshot loaded (from the first page on)'] = await ms(() => audios.queryAudiosByKeyword('zzz'));
      result['a later page (row 10,000), warm'] = await ms(() => audios.queryAudiosAfter([1_700_000_010_000, 'uguest:~']));
      result['another later page, warm'] = await ms(() => audios.queryAudiosAfter([1_700_000_005_000, 'uguest:~']));
      const search = (word) => Promise.all([audios.queryAudiosByKeyword(word), new lib.AlbumRepository().queryAlbumsByKeyword(word),
        new lib.ArtistRepository().queryArtistsByKeyword(word)]);
      result['keyword search, songs + albums + artists (first, right after the song snapshot)'] = await ms(() => search('blue'));
      result['keyword search, songs + albums + artists (warm)'] = await ms(() => search('晴天'));
      result['song search alone (warm)'] = await ms(() => audios.queryAudiosByKeyword('hello'));
      return Object.entries(result);
    )");
    for (auto const& entry : timings)
        std::cout << entry.at(0).get<std::string>() << ": " << entry.at(1).dump() << " ms" << std::endl;
}

} // namespace
} // namespace corvelin::test
