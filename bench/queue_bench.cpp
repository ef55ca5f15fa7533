// The stored queue in the real program's WebKitGTK page (under Xvfb, through the test hook): a
// queue of 1,500 songs changed in the player's store, timed from the change to the end of the
// rewrite of the stored queue it asks for (the play-order controller's write). The first 1,500
// into an empty queue, then three rounds of each change: one song moved, one added, the order
// reversed, and all 1,500 replaced by 1,500 others. Prints milliseconds; asserts nothing.
// Run: build/tests/corvelin_queue_bench (CORVELIN_TESTABLE set).

#include "program_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace corvelin::test {
namespace {

using nlohmann::json;

// `songs(from)`: 1,500 queue entries from the id "local:q<from>" on. `changed(change)` makes the
// change in the player's store and resolves with the time from it to the end of the rewrite the
// change asks for.
constexpr char const* queue_helpers = R"(
    const until = async (check) => {
      for (let i = 0; i < 2400; i++) { const v = await check(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); }
      throw new Error('timed out');
    };
    const lib = await until(() => window.corvelinLibrary && window.corvelinLibrary.currentDatabase() && window.corvelinLibrary);
    const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;
    const queue = pinia._s.get('playlistStore');
    const songs = (from) => Array.from({ length: 1500 }, (_, i) => ({
      id: `local:q${from + i}`, uid: '-1', fileName: `q${from + i}.mp3`, songName: `歌曲 ${from + i}`, path: '/music',
      albumName: '专辑', albumImg: 'images/default_cover.png', artistNames: '歌手', size: 4000000 + i, fileId: `q${from + i}.mp3`,
      fileExt: 'mp3', audioFrom: 'LOCAL_FILE_SYSTEM', tags: ['local'], duration: 200, durationFmt: '03:20',
      createTime: 1_700_000_000_000 + i, updateTime: 1_700_000_000_000 + i, hasMetadata: false, playCount: 0, topPick: -1 }));
    const changed = async (change) => {
      const proto = lib.PlayListRepository.prototype;
      const replace = proto.replacePlaylist;
      let written = null;
      proto.replacePlaylist = function (...args) {
        proto.replacePlaylist = replace;
        written = replace.apply(this, args);
        return written;
      };
      const t = performance.now();
      change();
      await until(() => written || 'x');
      if (!written) throw new Error('the change asked for no rewrite');
      await written;
      return Math.round((performance.now() - t) * 10) / 10;
    };
)";

TEST(QueueBench, RewritesOfAQueueOfFifteenHundredSongs)
{
    Sandbox sandbox;
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    // Shown, as a user sees it: a hidden page's timers may be held back.
    program->invoke("main", "loading_complete");
    std::cout << "load average at the start: " << load_average() << std::endl;
    // The play-order controller has loaded the stored queue (and writes the store's changes) once
    // a song put into the queue is stored.
    page_job(*program, std::string(queue_helpers) + R"(
        const stored = async () => (await new lib.PlayListRepository().queryPlaylist()).length;
        await until(async () => {
          if (queue.sequence.length === 0) queue.sequence.push(songs(90000)[0]);
          return (await stored()) === 1;
        });
        queue.sequence.splice(0, 1);
        await until(async () => (await stored()) === 0);
        return true;
    )");
    auto const first = page_job(*program, std::string(queue_helpers) + R"(
        return changed(() => queue.sequence.push(...songs(0)));
    )");
    struct Case {
        char const* name;
        char const* change;
    };
    // Each round starts from 1,500 songs from "local:q<base>" on; the last change leaves the
    // 1,500 the next round starts from.
    Case const cases[] = {
        {"one song moved within 1,500",
         "return changed(() => queue.sequence.splice(10, 0, ...queue.sequence.splice(1200, 1)));"},
        {"one song added to 1,500", "return changed(() => queue.sequence.push(songs(base + 1500)[0]));"},
        {"the order of 1,500 reversed (every entry written)",
         "return changed(() => queue.sequence.reverse());"},
        {"1,500 songs replaced by 1,500 others",
         "return changed(() => queue.sequence.splice(0, queue.sequence.length, ...songs(base + 3000)));"},
    };
    std::vector<std::vector<double>> rewrites(std::size(cases));
    for (int round = 0; round < 3; ++round) {
        auto const base = "const base = " + std::to_string(round * 3000) + ";\n";
        for (std::size_t c = 0; c < std::size(cases); ++c) {
            rewrites[c].push_back(
                page_job(*program, std::string(queue_helpers) + base + cases[c].change).get<double>());
        }
    }
    auto median_and_range = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        char text[128];
        std::snprintf(text, sizeof text, "%.1f ms (%.1f-%.1f)", values[values.size() / 2], values.front(),
                      values.back());
        return std::string(text);
    };
    std::cout << "1,500 songs queued into an empty queue, change to the rewrite stored: " << first << " ms"
              << std::endl;
    for (std::size_t c = 0; c < std::size(cases); ++c)
        std::cout << cases[c].name << ", change to the rewrite stored: " << median_and_range(rewrites[c])
                  << std::endl;
    std::cout << "load average at the end: " << load_average() << std::endl;
}

} // namespace
} // namespace corvelin::test
