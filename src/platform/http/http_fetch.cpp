/*
 * Runs each HTTP fetch on its own detached thread and hands the caller the answer's head and its
 * body in pieces through one-shot handlers. An optional cookie jar, backed by a curl share handle,
 * can be shared by many fetches and is written to a file. Fetch::start checks and normalises the
 * URL, and then the thread runs curl. curl's header, body and progress callbacks write into State
 * under its mutex, collect() decides under that lock which waiting handler gets what, and Delivery
 * calls those handlers after the lock is released. The body buffer is bounded, so the transfer
 * waits while the reader lags, and cancel() wakes it.
 */
#include "platform/http/http_fetch.h"

#include "platform/http/curl_handles.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvelin::http {

namespace {

// Lets a unique_ptr free a curl share handle through curl_share_cleanup.
struct ShareDeleter {
    void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};

using curl::Easy;
using curl::Slist;
using curl::Url;
using CurlText = curl::Text;
using Share = std::unique_ptr<CURLSH, ShareDeleter>;

// A pending body is handed over at this size at the latest; the transfer
// waits while that much is unread, so a slow reader holds the server back
// instead of filling memory.
constexpr std::size_t max_pending_bytes = std::size_t{1} << 20;

void init_curl_once()
{
    curl::init_once();
}

// Empty or all-blank input gives an empty string; "  Content-Type \r\n" gives "Content-Type".
std::string trim(std::string_view text)
{
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// Compares ASCII case-insensitively, for header names; the cast to unsigned char avoids passing a
// negative char to tolower, which is undefined.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Only these statuses, and only together with a Location header, count as a redirect below; 300
// and 304 do not.
bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Any error from curl_url_get, such as a part the URL lacks, gives nullopt.
std::optional<std::string> curl_text(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK)
        return std::nullopt;
    CurlText text(raw);
    return std::string(text.get());
}

} // namespace

// --- URL parts ---------------------------------------------------------------

std::optional<UrlParts> parse_http_url(std::string const& text)
{
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    auto scheme = curl_text(url.get(), CURLUPART_SCHEME);
    auto host = curl_text(url.get(), CURLUPART_HOST);
    auto port = curl_text(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto path = curl_text(url.get(), CURLUPART_PATH);
    if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https"))
        return std::nullopt;
    parts.scheme = *scheme;
    parts.host = *host;
    parts.port = std::strtol(port->c_str(), nullptr, 10);
    parts.path = path.value_or("/");
    return parts;
}

// --- cookie jar --------------------------------------------------------------

struct CookieJar::Shared {
    Share share;
    // One lock per kind of shared data curl asks for.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Keeps two save() calls from writing the same .tmp file at once.
    std::mutex save_mutex;

    // curl passes the kind of data it is about to touch, which selects the mutex; the access kind
    // is ignored, so readers also exclude one another.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<Shared*>(user)->locks[data].unlock();
    }
};

CookieJar::CookieJar(std::filesystem::path file, std::unique_ptr<Shared> shared)
    : m_file(std::move(file)), m_shared(std::move(shared))
{}

CookieJar::~CookieJar() = default;

// The lock callbacks and the user data are set before cookies are shared, so every handle that
// later uses the share is locked. The user data is shared.get(), which stays valid after the move
// into the jar, because only the unique_ptr moves.
Result<std::shared_ptr<CookieJar>, FetchFailure> CookieJar::create(std::filesystem::path file)
{
    init_curl_once();
    auto shared = std::make_unique<Shared>();
    shared->share.reset(curl_share_init());
    if (!shared->share)
        return FetchFailure{"cannot create the cookie store"};
    curl_share_setopt(shared->share.get(), CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared->share.get(), CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared->share.get(), CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(shared->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);

    std::error_code error;
    // An existing file is loaded into the share through a throwaway handle: RELOAD reads the
    // COOKIEFILE just set. A missing file, or one whose existence cannot be checked, leaves the
    // jar empty.
    if (std::filesystem::exists(file, error)) {
        Easy easy(curl_easy_init());
        if (!easy)
            return FetchFailure{"cannot create an HTTP handle"};
        curl_easy_setopt(easy.get(), CURLOPT_SHARE, shared->share.get());
        curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, file.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, "RELOAD");
    }
    return std::shared_ptr<CookieJar>(new CookieJar(std::move(file), std::move(shared)));
}

// A handle attached to the share reads every cookie as one Netscape-format line. The lines go to a
// temporary file beside the target, which is then renamed over it. Any failure returns false and
// leaves the old file in place.
bool CookieJar::save()
{
    std::lock_guard lock(m_shared->save_mutex);
    Easy easy(curl_easy_init());
    if (!easy)
        return false;
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, m_shared->share.get());
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK)
        return false;
    Slist cookies(raw);

    std::error_code error;
    // A directory that cannot be made shows up below, when permissions fails on the missing file.
    std::filesystem::create_directories(m_file.parent_path(), error);
    auto temporary = m_file;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // Session tokens live in there: for the user alone, before a byte is written.
        std::filesystem::permissions(
            temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
        if (error)
            return false;
        // This first line marks the Netscape format that COOKIEFILE reads back in create().
        out << "# Netscape HTTP Cookie File\n";
        for (auto* item = cookies.get(); item != nullptr; item = item->next)
            out << item->data << '\n';
        out.flush();
        if (!out)
            return false;
    }
    // Readers see the old file or the new one, never half of one.
    std::filesystem::rename(temporary, m_file, error);
    return !error;
}

// --- one fetch ---------------------------------------------------------------

struct Fetch::State {
    FetchRequest request;
    std::string url; // normalised
    std::shared_ptr<CookieJar> jar;

    std::mutex mutex;
    // Notified when a reader takes pending and on cancel, which wakes on_body when it is waiting
    // for room.
    std::condition_variable drained;
    // All below protected by mutex.
    bool cancelled = false;
    bool finished = false;
    std::optional<FetchFailure> failure;
    // head_ready means a final head has been parsed. head_delivered means a handler has had the
    // head or the failure, after which on_head answers "already sent".
    bool head_ready = false;
    bool head_delivered = false;
    FetchHead head;
    // Body bytes received and not yet read; this can go past max_pending_bytes by at most one curl
    // chunk.
    std::string pending;
    // Set only while a caller waits; collect() moves a handler out when it fires, so each one runs
    // at most once.
    std::function<void(Result<FetchHead, FetchFailure>)> head_handler;
    std::function<void(Result<FetchChunk, FetchFailure>)> chunk_handler;
    bool body_done_delivered = false;

    // Used only on the transfer thread.
    std::size_t body_bytes = 0;
    // The status, reason and headers of the answer whose head is being read; all three are
    // replaced at each status line.
    long line_status = 0;
    std::string line_reason;
    std::vector<std::pair<std::string, std::string>> line_headers;
    // Set by run() before the transfer, so that on_header_line can ask curl for the effective URL.
    CURL* easy = nullptr;
};

namespace {

using HeadHandler = std::function<void(Result<FetchHead, FetchFailure>)>;
using ChunkHandler = std::function<void(Result<FetchChunk, FetchFailure>)>;

// What to call once the lock is released.
struct Delivery {
    HeadHandler head_handler;
    std::optional<Result<FetchHead, FetchFailure>> head;
    ChunkHandler chunk_handler;
    std::optional<Result<FetchChunk, FetchFailure>> chunk;

    // This runs with the lock released, so a handler may call on_chunk or cancel again without
    // blocking on the mutex; the head goes before the chunk.
    void run()
    {
        if (head_handler && head)
            head_handler(std::move(*head));
        if (chunk_handler && chunk)
            chunk_handler(std::move(*chunk));
    }
};

// Under the lock: hands over whatever the waiting handlers can now get.
Delivery collect(Fetch::State& state)
{
    Delivery delivery;
    // The head goes out once, as the parsed head if it is ready and otherwise as the failure.
    if (state.head_handler && !state.head_delivered && (state.head_ready || state.failure)) {
        if (state.head_ready)
            delivery.head.emplace(state.head);
        else
            delivery.head.emplace(*state.failure);
        delivery.head_handler = std::move(state.head_handler);
        state.head_handler = nullptr;
        state.head_delivered = true;
    }
    if (state.chunk_handler) {
        // A waiting reader gets pending bytes first, then the failure, then an end marker once
        // finished. Bytes that came before a failure are therefore still read, and the end is
        // reported only after pending is empty.
        if (!state.pending.empty()) {
            delivery.chunk.emplace(FetchChunk{std::move(state.pending), false});
            // A moved-from string has unspecified contents; clear() makes it empty for the checks
            // that follow.
            state.pending.clear();
            delivery.chunk_handler = std::move(state.chunk_handler);
            // Taking pending frees room, so a transfer thread blocked in on_body can go on.
            state.drained.notify_all();
        } else if (state.failure) {
            delivery.chunk.emplace(*state.failure);
            delivery.chunk_handler = std::move(state.chunk_handler);
        } else if (state.finished) {
            delivery.chunk.emplace(FetchChunk{{}, true});
            delivery.chunk_handler = std::move(state.chunk_handler);
        }
        if (delivery.chunk_handler)
            state.chunk_handler = nullptr;
    }
    return delivery;
}

// curl calls this for each header line of every answer, including interim ones and redirects it
// follows: the status line first and a blank line last.
size_t on_header_line(char* data, size_t size, size_t count, void* user)
{
    auto& state = *static_cast<Fetch::State*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer (after a 1xx or a redirect): its headers replace the last ones.
        state.line_headers.clear();
        // For "HTTP/1.1 404 Not Found\r\n", the number after the first space is 404 and the
        // trimmed rest after the second space is "Not Found"; a line with no space gives status 0.
        auto first_space = line.find(' ');
        auto second_space =
            first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
        state.line_status = first_space == std::string_view::npos
                                ? 0
                                : std::strtol(line.data() + first_space + 1, nullptr, 10);
        state.line_reason = second_space == std::string_view::npos ? "" : trim(line.substr(second_space + 1));
        return line.size();
    }
    auto text = trim(line);
    // A line without a colon is dropped; names and values are trimmed, so "Location:  /a " gives
    // ("Location", "/a").
    if (!text.empty()) {
        auto colon = text.find(':');
        if (colon != std::string::npos)
            state.line_headers.emplace_back(trim(std::string_view(text).substr(0, colon)),
                                            trim(std::string_view(text).substr(colon + 1)));
        return line.size();
    }

    // The blank line: the end of one answer's head.
    if (state.line_status < 200)
        return line.size();
    bool const has_location =
        std::any_of(state.line_headers.begin(), state.line_headers.end(),
                    [](auto const& header) { return iequals(header.first, "location"); });
    // A 3xx without Location is delivered as an ordinary answer in every mode.
    bool const redirect = is_redirect(state.line_status) && has_location;
    // In Follow mode curl goes on to the next answer, so only the final head is delivered.
    if (redirect && state.request.redirect == RedirectMode::Follow)
        return line.size(); // curl follows it
    Delivery delivery;
    {
        std::lock_guard lock(state.mutex);
        // In Error mode a waiting head handler gets the failure instead of a head; in any other
        // mode the redirect is delivered as the head.
        if (redirect && state.request.redirect == RedirectMode::Error) {
            state.failure = FetchFailure{"redirect not allowed"};
        } else {
            state.head.status = state.line_status;
            state.head.status_text = state.line_reason;
            state.head.headers = state.line_headers;
            char* effective = nullptr;
            // The effective URL reflects followed redirects; when curl gives none, the normalised
            // request URL is used.
            curl_easy_getinfo(state.easy, CURLINFO_EFFECTIVE_URL, &effective);
            state.head.url = effective != nullptr ? effective : state.url;
            state.head_ready = true;
        }
        delivery = collect(state);
    }
    delivery.run();
    // A refused redirect ends the transfer here.
    return redirect && state.request.redirect == RedirectMode::Error ? 0 : line.size();
}

// The thread waits while pending holds max_pending_bytes or more, and a reader or cancel() wakes
// it. While it waits, curl reads nothing more from the server.
size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto& state = *static_cast<Fetch::State*>(user);
    auto const bytes = size * count;
    Delivery delivery;
    {
        std::unique_lock lock(state.mutex);
        state.drained.wait(lock, [&] { return state.cancelled || state.pending.size() < max_pending_bytes; });
        // Returning 0 instead of the byte count makes curl fail with a write error.
        if (state.cancelled)
            return 0; // curl stops with a write error
        state.body_bytes += bytes;
        // The limit is checked before appending. With a limit of 100 and chunks of 60, the second
        // chunk brings the count to 120 and fails: its bytes are dropped, and the first 60 stay
        // readable.
        if (auto limit = state.request.max_body_bytes; limit && state.body_bytes > *limit) {
            // What came stays readable; the failure follows it, and curl stops with a write error.
            if (!state.failure)
                state.failure = FetchFailure{"answer larger than " + std::to_string(*limit) + " bytes"};
            delivery = collect(state);
            lock.unlock();
            delivery.run();
            return 0;
        }
        state.pending.append(data, bytes);
        delivery = collect(state);
    }
    delivery.run();
    return bytes;
}

// curl polls this even while nothing arrives, so a cancel also ends a stalled transfer; a nonzero
// return aborts.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& state = *static_cast<Fetch::State*>(user);
    std::lock_guard lock(state.mutex);
    return state.cancelled ? 1 : 0;
}

} // namespace

Fetch::Fetch(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Fetch::~Fetch() = default;

// Bad URLs and other schemes fail right here, in the caller's thread. Otherwise the call returns
// at once, and the URL that curl sends is the form curl_url rebuilt.
Result<std::shared_ptr<Fetch>, FetchFailure> Fetch::start(FetchRequest request,
                                                          std::shared_ptr<CookieJar> jar)
{
    init_curl_once();
    Url url(curl_url());
    if (!url)
        return FetchFailure{"out of memory"};
    if (curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
        return FetchFailure{"not a valid URL"};
    auto scheme = curl_text(url.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        return FetchFailure{"unsupported scheme"};
    auto full = curl_text(url.get(), CURLUPART_URL);
    if (!full)
        return FetchFailure{"not a valid URL"};

    auto state = std::make_unique<State>();
    state->url = *full;
    state->request = std::move(request);
    state->jar = std::move(jar);
    auto fetch = std::shared_ptr<Fetch>(new Fetch(std::move(state)));
    // The thread holds the fetch until the transfer has ended.
    std::thread([fetch] { fetch->run(); }).detach();
    return fetch;
}

void Fetch::run()
{
    auto& state = *m_state;
    // This is the one place that sets finished and records how the transfer ended before it hands
    // results to waiting handlers.
    auto finish = [&](std::optional<FetchFailure> failure) {
        Delivery delivery;
        {
            std::lock_guard lock(state.mutex);
            state.finished = true;
            // Once cancelled, the failure is always "cancelled", whatever error curl saw.
            // Otherwise an earlier failure from a callback, such as a size limit, is kept over
            // curl's message.
            if (state.cancelled)
                state.failure = FetchFailure{"cancelled"};
            else if (failure && !state.failure)
                state.failure = std::move(failure);
            delivery = collect(state);
        }
        delivery.run();
    };

    Easy easy(curl_easy_init());
    if (!easy)
        return finish(FetchFailure{"cannot create an HTTP handle"});
    state.easy = easy.get();
    // curl writes a detailed message here, and it must outlive curl_easy_perform, which it does in
    // this frame.
    char error_text[CURL_ERROR_SIZE] = {};

    Slist headers;
    bool headers_ok = true;
    // curl_slist_append returns the list's head, or null on failure. release() followed by reset()
    // hands ownership to that head without freeing any node, and on null the list built so far
    // stays owned.
    auto add_header = [&](std::string const& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) {
            headers_ok = false;
            return;
        }
        (void)headers.release();
        headers.reset(grown);
    };
    for (auto const& [name, value] : state.request.headers) {
        // "Name;" is how curl sends a header with an empty value.
        add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // An empty "Expect:" stops curl from sending "Expect: 100-continue", so a body is sent without
    // waiting for a 100 answer.
    add_header("Expect:");
    if (!headers_ok)
        return finish(FetchFailure{"out of memory"});

    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, state.url.c_str());
    curl::use_web_protocols_only(handle);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);
    // Bodies come back decoded, as a browser hands them to a page.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    if (state.request.connect_timeout_ms)
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, *state.request.connect_timeout_ms);
    if (state.jar) {
        curl_easy_setopt(handle, CURLOPT_SHARE, state.jar->shared().share.get());
        curl_easy_setopt(handle, CURLOPT_COOKIEFILE, ""); // the cookie engine on, nothing read here
    }

    auto const& method = state.request.method;
    auto const& body = state.request.body;
    // HEAD asks for no body. A body, or a POST without one, goes as post fields with an explicit
    // size, so bytes after a NUL are sent too. curl does not copy POSTFIELDS, and state keeps the
    // body alive until perform returns. Any other method without a body goes as a custom verb.
    if (method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body ? body->data() : "");
        // A POST stays POST; curl then turns it into GET on 301/302/303 as browsers do.
        if (method != "POST")
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (state.request.redirect == RedirectMode::Follow) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, state.request.max_redirects);
    }

    CURLcode const code = curl_easy_perform(handle);
    // Cookies are saved after every transfer, whether it succeeded or not, so cookies set before
    // an error are kept.
    if (state.jar)
        state.jar->save();
    if (code == CURLE_OK)
        return finish(std::nullopt);
    std::string message = curl_easy_strerror(code);
    if (error_text[0] != '\0') {
        message += ": ";
        message += error_text;
    }
    finish(FetchFailure{std::move(message)});
}

// The head is handed out once. A call after that gets "already sent" at once, and a call made
// before the head arrives waits as head_handler.
void Fetch::on_head(HeadHandler handler)
{
    Delivery delivery;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->head_delivered)
            delivery = Delivery{std::move(handler), FetchFailure{"already sent"}, nullptr, std::nullopt};
        else {
            m_state->head_handler = std::move(handler);
            delivery = collect(*m_state);
        }
    }
    delivery.run();
}

// Only one read may wait at a time. Each delivery clears it, so the reader calls again for the
// next chunk, and a second read made while one waits fails at once.
void Fetch::on_chunk(ChunkHandler handler)
{
    Delivery delivery;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->chunk_handler)
            delivery = Delivery{nullptr, std::nullopt, std::move(handler),
                                FetchFailure{"a read is already waiting"}};
        else {
            m_state->chunk_handler = std::move(handler);
            delivery = collect(*m_state);
        }
    }
    delivery.run();
}

// A second call does nothing. The first wakes on_body, drops unread bytes and answers waiting
// handlers with "cancelled", unless the transfer had already finished with nothing left to read.
void Fetch::cancel()
{
    Delivery delivery;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled)
            return;
        m_state->cancelled = true;
        m_state->drained.notify_all();
        // Waiting handlers get their answer now, not when curl notices.
        if (!m_state->failure && !(m_state->finished && m_state->pending.empty()))
            m_state->failure = FetchFailure{"cancelled"};
        m_state->pending.clear();
        delivery = collect(*m_state);
    }
    delivery.run();
}

} // namespace corvelin::http
