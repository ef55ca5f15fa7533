// The stored queue in the real program under Xvfb: a queue of some hundreds of songs is
// changed and the program quit from the tray's menu while the change is stored; after a restart the queue
// read back is the whole old queue or the whole new one, never a part of either.

#include "program.h"

#include <gtest/gtest.h>

#include <string>

namespace corvelin::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// `songs(from, mark)`: 300 queue entries from the id "local:q<from>" on, named after the queue;
// `stored()`: the stored queue as "id name" in queue order, read through the library once the
// page has opened it.
constexpr char const* page_queue = R"(
    const songs = (from, mark) => Array.from({ length: 300 }, (_, i) => ({
      id: `local:q${from + i}`, uid: '-1', fileName: `q${from + i}.mp3`, songName: `${mark} ${i}`, path: '/music',
      albumName: '专辑', albumImg: 'images/default_cover.png', artistNames: '歌手', size: 1, fileId: `q${from + i}.mp3`,
      fileExt: 'mp3', audioFrom: 'LOCAL_FILE_SYSTEM', tags: ['local'], duration: 4, durationFmt: '00:04',
      createTime: 0, updateTime: 0, hasMetadata: false, playCount: 0, topPick: -1 }));
    const named = (rows) => rows.map((row) => `${row.id} ${row.songName}`);
    const stored = async () => {
      const lib = window.corvelinLibrary;
      if (!lib?.currentDatabase()) return null;
      const rows = await new lib.PlayListRepository().queryPlaylist();
      return named(rows.sort((a, b) => a.queuePosition - b.queuePosition));
    };
)";

json queue_names(int from, std::string const& mark)
{
    json names = json::array();
    for (int i = 0; i < 300; ++i)
        names.push_back("local:q" + std::to_string(from + i) + " " + mark + " " + std::to_string(i));
    return names;
}

// When the tray's quit comes: as soon as the rewrite has begun to write, or right once the new
// queue is stored.
enum class QuitAt { WhileTheQueueIsWritten, OnceTheNewQueueIsStored };

class QueueProgramTest : public ::testing::TestWithParam<QuitAt> {
protected:
    Sandbox sandbox;

    void TearDown() override
    {
        if (HasFailure())
            sandbox.print_program_output();
    }

    // The program with its page's application mounted.
    std::unique_ptr<Program> start(std::string const& name)
    {
        auto program = Program::start(sandbox, {}, name);
        program->wait_for_page("main");
        EXPECT_TRUE(eventually([&] {
            return program->eval("main", "return !!document.querySelector('[data-role=player]')") == true;
        }));
        return program;
    }

    static json stored(Program& program)
    {
        return program.eval("main", std::string(page_queue) + "return stored();");
    }
};

TEST_P(QueueProgramTest, AQueueChangedRightBeforeATrayQuitIsReadBackWhole)
{
    auto const old_queue = queue_names(0, "old");
    auto const new_queue = queue_names(150, "new");
    auto program = start("first");
    // Pushed again should the stored queue's first load, at start, have replaced it.
    ASSERT_TRUE(eventually(
        [&] {
            return program->eval("main", std::string(page_stores) + page_queue + R"(
                if (queue.sequence.length === 0) queue.sequence.push(...songs(0, 'old'));
                return stored();
            )") == old_queue;
        },
        60s));

    // Half the songs stay, half leave, half come in. The page notes when the queue's storage
    // first begins a write after the change.
    program->eval("main", std::string(page_stores) + page_queue + R"(
        const transaction = IDBDatabase.prototype.transaction;
        IDBDatabase.prototype.transaction = function (stores, mode, ...rest) {
          if (mode === 'readwrite' && this.name.endsWith('/s1.playlist')) window.__queueWriting = true;
          return transaction.call(this, stores, mode, ...rest);
        };
        queue.sequence.splice(0, queue.sequence.length, ...songs(150, 'new'));
        return true;
    )");
    if (GetParam() == QuitAt::WhileTheQueueIsWritten)
        ASSERT_TRUE(
            eventually([&] { return program->eval("main", "return !!window.__queueWriting") == true; }));
    else
        ASSERT_TRUE(eventually([&] { return stored(*program) == new_queue; }, 60s));
    program->send({{"op", "tray"}, {"id", "quit"}});
    ASSERT_EQ(program->child().wait(15s), 0);
    program.reset();

    program = start("restarted");
    json read_back;
    ASSERT_TRUE(eventually([&] {
        read_back = stored(*program);
        return !read_back.is_null();
    }));
    if (GetParam() == QuitAt::OnceTheNewQueueIsStored) {
        EXPECT_EQ(read_back, new_queue);
    } else {
        EXPECT_TRUE(read_back == old_queue || read_back == new_queue)
            << read_back.size() << " entries: " << read_back.dump().substr(0, 400);
    }
    // The queue the player shows after the restart is the one stored.
    EXPECT_TRUE(eventually([&] {
        return program->eval("main", std::string(page_stores) + page_queue +
                                         "return named(queue.sequence);") == read_back;
    }));
}

INSTANTIATE_TEST_SUITE_P(Quit, QueueProgramTest,
                         ::testing::Values(QuitAt::WhileTheQueueIsWritten, QuitAt::OnceTheNewQueueIsStored),
                         [](auto const& info) {
                             return info.param == QuitAt::WhileTheQueueIsWritten ? "WhileTheQueueIsWritten"
                                                                                 : "OnceTheNewQueueIsStored";
                         });

} // namespace
} // namespace corvelin::test
