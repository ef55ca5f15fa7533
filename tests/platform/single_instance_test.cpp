/*
 * Exercises SingleInstance, which lets one process hold a lock and a socket in a folder and lets
 * later starts pass their arguments to it. SetUp gives each test a fresh temporary folder. The
 * test claims the primary role with create, then starts serve with a callback that files each
 * argument list into a Received record. It then acts as a later start through create or
 * send_to_running. The cases cover the hand-over itself, the file modes, a peer that sends slowly,
 * release of the lock and refusal of another user.
 */
#include "platform/instance/single_instance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace corvelin::instance {
namespace {

using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the string holds the created folder's path
        // afterwards; a null return fails the test before it starts.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvelin-instance-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::unique_ptr<SingleInstance> primary()
    {
        auto created = SingleInstance::create(folder, "app.test");
        // Only the unique_ptr alternative means this process got the lock, so an error and an
        // AlreadyRunning result both come back as null.
        auto* instance = created ? std::get_if<std::unique_ptr<SingleInstance>>(&created.value()) : nullptr;
        return instance ? std::move(*instance) : nullptr;
    }

    // The argument lists the first instance is handed, one a start.
    struct Received {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<std::vector<std::string>> lists;

        // Returns whether at least count lists arrived before wait ran out; the predicate also
        // covers spurious wakeups.
        bool wait_for(std::size_t count, std::chrono::milliseconds wait)
        {
            std::unique_lock lock(mutex);
            return arrived.wait_for(lock, wait, [&] { return lists.size() >= count; });
        }
    };

    static void serve_into(SingleInstance& instance, Received& received)
    {
        // The callback may run off the test thread, so it appends under the mutex and then wakes
        // any wait_for caller.
        instance.serve([&received](std::vector<std::string> args) {
            std::lock_guard lock(received.mutex);
            received.lists.push_back(std::move(args));
            received.arrived.notify_all();
        });
    }

    std::filesystem::path folder;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsToTheFirst)
{
    auto first = primary();
    ASSERT_NE(first, nullptr);
    Received received;
    serve_into(*first, received);

    auto again = SingleInstance::create(folder, "app.test");
    // While the first instance holds the lock, a second create still succeeds but yields
    // AlreadyRunning instead of an owner.
    EXPECT_TRUE(again.ok() && std::holds_alternative<AlreadyRunning>(again.value()));
    // The second argument holds a non-ASCII letter, a space and quotes, so the equality check
    // below shows they come through byte for byte.
    std::vector<std::string> const args{"/usr/bin/corvelin",
                                        "corvelin://authorized_baidu_drive?code=ü \"x\""};
    EXPECT_TRUE(SingleInstance::send_to_running(folder, "app.test", args, 5s).ok());
    // An empty list is handed over too and must arrive as an empty list rather than be dropped.
    EXPECT_TRUE(SingleInstance::send_to_running(folder, "app.test", {}, 5s).ok());
    ASSERT_TRUE(received.wait_for(2, 5s));
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.lists.size(), 2u);
    EXPECT_EQ(received.lists[0], args);
    EXPECT_TRUE(received.lists[1].empty());

    // Lock and socket are the user's alone.
    struct stat info {};
    ASSERT_EQ(::stat((folder / "app.test.sock").c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits, and 0600 allows reading and writing to the
    // owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder / "app.test.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A local peer that trickles bytes is cut off, and the second start behind it gets through.
TEST_F(SingleInstanceTest, ATricklingPeerDoesNotHoldOffTheNextStart)
{
    auto first = primary();
    ASSERT_NE(first, nullptr);
    Received received;
    serve_into(*first, received);

    int trickler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto path = (folder / "app.test.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Connects to the socket directly rather than through send_to_running, so that it can send a
    // partial message.
    ASSERT_EQ(::connect(trickler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::atomic<bool> stop = false;
    std::promise<void> begun;
    // The loop sends at most 40 one-byte pieces 250 ms apart, about 10 s, which is far longer than
    // the 4 s allowed to the second start. MSG_NOSIGNAL keeps a closed connection from raising
    // SIGPIPE in the test.
    std::thread slow([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            (void)::send(trickler, "[", 1, MSG_NOSIGNAL);
            // The first byte releases the main thread, so the hand-over begins only while the
            // trickler is already connected.
            if (i == 0)
                begun.set_value();
            // The trickle's pace: a byte now and then, never the whole message.
            std::this_thread::sleep_for(250ms);
        }
    });
    // The second start comes while the trickler is already talking.
    begun.get_future().wait();
    EXPECT_TRUE(SingleInstance::send_to_running(folder, "app.test", {"second"}, 4s).ok());
    EXPECT_TRUE(received.wait_for(1, 4s));
    stop = true;
    slow.join();
    ::close(trickler);
}

TEST_F(SingleInstanceTest, LockIsFreeAgainOnceTheFirstEnds)
{
    auto first = primary();
    ASSERT_NE(first, nullptr);
    // Destroying the primary gives up its lock; nothing serves the socket afterwards.
    first.reset();
    // Nobody listens now: a hand-over fails instead of claiming success.
    EXPECT_FALSE(SingleInstance::send_to_running(folder, "app.test", {"x"}, 200ms).ok());
    auto again = primary();
    ASSERT_NE(again, nullptr);
    // The new owner serves with a no-op callback so that the hand-over has a listener to reach.
    again->serve([](std::vector<std::string>) {});
    EXPECT_TRUE(SingleInstance::send_to_running(folder, "app.test", {"x"}, 5s).ok());
}

TEST_F(SingleInstanceTest, AnotherUserCannotHandOver)
{
    // Changing the user id needs root, so runs without root skip this case.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    auto first = primary();
    ASSERT_NE(first, nullptr);
    std::atomic<bool> called = false;
    first->serve([&](std::vector<std::string>) { called = true; });
    // Even with the folder open to everyone, the socket and the peer check keep others out.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    pid_t child = ::fork();
    if (child == 0) {
        // setgid must come before setuid, because once root is dropped the group can no longer be
        // changed; exit code 2 marks a failed switch.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        // The child reports only through its exit status: 0 when the hand-over was refused, 1 when
        // it got through. _exit skips cleanup inherited from the parent by fork.
        auto handed = SingleInstance::send_to_running(folder, "app.test", {"x"}, 500ms);
        ::_exit(handed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(called);
}

} // namespace
} // namespace corvelin::instance
