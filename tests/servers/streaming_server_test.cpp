// The streaming server's HTTP side against a fake frame source: routes, passwords,
// snapshots, multipart framing, slow viewers and hostile clients.
#include "servers/streaming_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime has it; g++ ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "servers/child_process.h"
#include "servers/guess_throttle.h"
#include "servers/routes.h"
#include "servers/secret_files.h"
#include "tests/support/log_capture.h"

namespace frix::streaming {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A camera that sends JPEG: its frames reach viewers byte for byte.
class FakeSource : public FrameSource {
public:
    void start(Outputs& outputs) override {
        outputs_ = &outputs;
        outputs.listen([this](bool wanted, const FrameFormat&) {
            std::lock_guard<std::mutex> lock(mutex_);
            wanted_ = wanted;
            changed_.notify_all();
        });
    }
    void stop() override {
        if (outputs_) outputs_->listen({});
    }

    bool wait_wanted(bool wanted, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return wanted_ == wanted; });
    }
    void push(const std::string& bytes) {
        outputs_->take_frame({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                              640, 480, V4L2_PIX_FMT_MJPEG, 0});
    }

private:
    Outputs* outputs_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = false;
};

// Bytes the heap holds for live allocations; a sanitizer's allocator keeps freed blocks
// in quarantine, so it is asked instead of glibc.
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A blocking client with bounded waits.
class Client {
public:
    // `patience`: how long a read waits for a byte.
    explicit Client(std::uint16_t port, int receive_buffer = 0, long patience = 5) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        timeval timeout{patience, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    bool try_send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Everything until the server closes (or 5 s pass without a byte).
    std::string read_all() {
        while (fill()) {
        }
        return std::exchange(buffered_, {});
    }
    // Up to and including `end`; empty when the connection ends first.
    std::string read_through(const std::string& end) {
        for (;;) {
            const auto found = buffered_.find(end);
            if (found != std::string::npos) {
                auto text = buffered_.substr(0, found + end.size());
                buffered_.erase(0, found + end.size());
                return text;
            }
            if (!fill()) return {};
        }
    }
    std::string read_exactly(std::size_t count) {
        while (buffered_.size() < count)
            if (!fill()) return {};
        auto text = buffered_.substr(0, count);
        buffered_.erase(0, count);
        return text;
    }
    // True when the server has closed the connection.
    bool closed_by_server() {
        char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    bool fill() {
        char chunk[65536];
        const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffered_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buffered_;
};

// The Host header of the running server, "127.0.0.1:<port>".
std::string listener_host;

// The fixture's password unless a test asks for the token: "viewer:s3cret".
const std::string credential = "Authorization: Basic dmlld2VyOnMzY3JldA==\r\n";

std::string get(const std::string& path, const std::string& extra = credential) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + listener_host + "\r\n" + extra +
           "Connection: close\r\n\r\n";
}

int status_of(const std::string& reply) {
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

std::string body_of(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class StreamingServerTest : public ::testing::Test {
protected:
    void start(Options options = {}, Limits limits = {}) {
        options.port = 0;
        options.fps = 0;
        options.http = true;
        if (options.password.empty() && options.token_directory == Options{}.token_directory)
            options.password = "s3cret";
        // As the daemon serves it: in frix-http, as nobody when the test runs as root.
        if (in_child_) {
            options.http_program = program_beside_self("frix-http");
            options.server_uid = ::geteuid() == 0 ? 65534 : ::geteuid();
            options.server_gid = ::geteuid() == 0 ? 65534 : ::getegid();
        }
        server_ = std::make_unique<StreamingServer>(
            options,
            [this](const std::string&) {
                auto source = std::make_unique<FakeSource>();
                source_ = source.get();
                return source;
            },
            limits);
        server_->start("video7");
        ASSERT_NE(server_->port(), 0);
        listener_host = "127.0.0.1:" + std::to_string(server_->port());
    }
    void TearDown() override {
        if (server_) server_->stop();
    }
    std::string request(const std::string& text) {
        Client client(server_->port());
        client.send(text);
        return client.read_all();
    }
    std::string status() { return body_of(request(get("/status"))); }

    std::unique_ptr<StreamingServer> server_;
    FakeSource* source_ = nullptr;
    bool in_child_ = true;
};

TEST_F(StreamingServerTest, RoutesAnswerAsDue) {
    start();
    const auto page = request(get("/"));
    EXPECT_EQ(status_of(page), 200);
    EXPECT_THAT(page, HasSubstr("Content-Type: text/html"));
    EXPECT_THAT(page, HasSubstr("<title>video7</title>"));
    EXPECT_THAT(page, HasSubstr("<img src=\"/stream.mjpg\""));

    EXPECT_EQ(body_of(request(get("/status?x=1"))),
              "{\"camera\":\"video7\",\"viewers\":0,\"frames_sent\":0,\"frames_dropped\":0,"
              "\"format\":null}\n");
    EXPECT_EQ(status_of(request(get("/nowhere"))), 404);
    const auto post =
        request("POST /status HTTP/1.1\r\n" + credential + "Content-Length: 3\r\n\r\nabc");
    EXPECT_EQ(status_of(post), 405);
    EXPECT_THAT(post, HasSubstr("Allow: GET, HEAD"));
    EXPECT_EQ(status_of(request("GARBAGE\r\n\r\n")), 400);
    EXPECT_EQ(status_of(request("GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n")),
              431);

    const auto head =
        request("HEAD /status HTTP/1.1\r\n" + credential + "Connection: close\r\n\r\n");
    EXPECT_EQ(status_of(head), 200);
    EXPECT_THAT(head, HasSubstr("Content-Length: " + std::to_string(status().size())));
    EXPECT_EQ(body_of(head), "");

    // Two requests on one connection.
    Client client(server_->port());
    client.send("GET /status HTTP/1.1\r\n" + credential + "\r\nGET /nowhere HTTP/1.1\r\n" +
                credential + "Connection: close\r\n\r\n");
    const auto both = client.read_all();
    EXPECT_THAT(both, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_THAT(both, HasSubstr("HTTP/1.1 404 Not Found"));
}

TEST_F(StreamingServerTest, PasswordGuardsEveryPath) {
    start();
    for (const char* path : {"/", "/status", "/snapshot.jpg", "/stream.mjpg", "/nowhere"}) {
        const auto reply = request(get(path, ""));
        EXPECT_EQ(status_of(reply), 401) << path;
        EXPECT_THAT(reply, HasSubstr("WWW-Authenticate: Basic realm=\"video7\""));
        // "viewer:wrong"
        EXPECT_EQ(status_of(request(get(path, "Authorization: Basic dmlld2VyOndyb25n\r\n"))), 401);
    }
    // "viewer:s3cret", then "anyone:s3cret"
    EXPECT_EQ(status_of(request(get("/status", credential))), 200);
    EXPECT_EQ(status_of(request(get("/", "Authorization: basic YW55b25lOnMzY3JldA==\r\n"))), 200);
    EXPECT_TRUE(source_->wait_wanted(false, 0ms)) << "an unauthorised request opened the camera";

    EXPECT_FALSE(authorized("Basic !!!!", "s3cret"));
    EXPECT_FALSE(authorized("Basic czNjcmV0", "s3cret"));  // "s3cret" without a user
    EXPECT_FALSE(authorized("Bearer dmlld2VyOnMzY3JldA==", "s3cret"));
    EXPECT_FALSE(authorized("Basic dmlld2VyOnMzY3JldHg=", "s3cret"));  // "viewer:s3cretx"
    EXPECT_TRUE(authorized("", ""));
}

TEST_F(StreamingServerTest, GuessingIsSlowedPerAddressAndTheRightPasswordStillGetsIn) {
    test::LogCapture log;
    start();
    const std::string wrong = "Authorization: Basic dmlld2VyOndyb25n\r\n";  // "viewer:wrong"
    for (int attempt = 1; attempt <= 5; ++attempt) {
        Client client(server_->port());
        // Without Connection: close: a refused guess closes the connection all the same.
        client.send("GET /status HTTP/1.1\r\nHost: " + listener_host + "\r\n" + wrong + "\r\n");
        const auto reply = client.read_all();
        EXPECT_EQ(status_of(reply), 401) << attempt;
        EXPECT_THAT(reply, HasSubstr("Connection: close")) << attempt;
    }
    EXPECT_EQ(status_of(request(get("/status", ""))), 401) << "no credential is no guess";
    EXPECT_TRUE(
        log.contains("<notice> [server] 5 wrong passwords from 127.0.0.1 within a minute: "
                     "its next attempt is answered after 1 s"))
        << log.text();

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(request(get("/status", wrong))), 401);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1s) << "the sixth guess waits";
    EXPECT_FALSE(log.contains("s3cret")) << "no secret in the log";

    // "viewer:s3cret" after its wait, and then the address is forgiven.
    EXPECT_EQ(status_of(request(get("/status"))), 200);
    const auto forgiven = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(request(get("/status", wrong))), 401);
    EXPECT_LT(std::chrono::steady_clock::now() - forgiven, 1s) << "a right password forgave";
}

TEST_F(StreamingServerTest, AHostThatNamesAnotherSiteIsMisdirected) {
    start();
    const std::string port = std::to_string(server_->port());
    auto with_host = [](const std::string& host) {
        return "GET /status HTTP/1.1\r\nHost: " + host + "\r\n" + credential +
               "Connection: close\r\n\r\n";
    };
    using Hosts = std::vector<std::string>;
    for (const std::string& host :
         Hosts{"127.0.0.1:" + port, "localhost:" + port, "LocalHost:" + port, "[::1]:" + port})
        EXPECT_EQ(status_of(request(with_host(host))), 200) << host;
    for (const std::string& host :
         Hosts{"rebind.attacker.example:" + port, "rebind.attacker.example", "127.0.0.1",
               "127.0.0.1:1" + port, "localhost:" + port + "x", "[::1:" + port,
               "127.0.0.1:", "10.1.2.3:" + port, ":" + port})
        EXPECT_EQ(status_of(request(with_host(host))), 421) << host;
    EXPECT_EQ(status_of(request("GET /status HTTP/1.0\r\n" + credential + "\r\n")), 200)
        << "no Host at all";
}

TEST(ServerOptions, AMisspeltPasswordOptionKeepsItsValueOutOfTheMessage) {
    try {
        parse_options({"--pasword=s3cret"});
        ADD_FAILURE() << "a misspelt option was taken";
    } catch (const std::invalid_argument& refusal) {
        EXPECT_EQ(std::string(refusal.what()),
                  "unrecognised argument '--pasword' (its value is not shown; see --server-help)");
    }
}

TEST(HostCheck, AnAddressThatIsNotLoopbackMustBeNamedItself) {
    const auto lan =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.168.1.5"), 80);
    EXPECT_TRUE(names_listener("192.168.1.5", lan)) << "port 80 needs no number";
    EXPECT_TRUE(names_listener("192.168.1.5:80", lan));
    EXPECT_FALSE(names_listener("localhost", lan)) << "not a loopback listener";
    EXPECT_FALSE(names_listener("127.0.0.1", lan));
    const auto mapped =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::ffff:192.168.1.5"), 8080);
    EXPECT_TRUE(names_listener("192.168.1.5:8080", mapped)) << "a dual-stack socket's address";
}

TEST(GuessThrottleTest, FiveFreeThenOneSecondDoublingToAMinuteAndForgottenAfterQuiet) {
    using Clock = GuessThrottle::Clock;
    GuessThrottle throttle(2);
    const auto one = boost::asio::ip::make_address("192.0.2.1");
    auto now = Clock::now();
    for (unsigned failure = 1; failure <= 4; ++failure) {
        EXPECT_EQ(throttle.delay(one, now), Clock::duration::zero());
        EXPECT_FALSE(throttle.failed(one, now).notice_due);
    }
    const auto fifth = throttle.failed(one, now);
    EXPECT_EQ(fifth.next, 1s);
    EXPECT_TRUE(fifth.notice_due);
    EXPECT_EQ(throttle.delay(one, now), 1s);
    std::vector<Clock::duration> waits;
    std::vector<int> noticed;
    for (int failure = 6; failure <= 13; ++failure) {
        now += throttle.delay(one, now);
        const auto result = throttle.failed(one, now);
        waits.push_back(result.next);
        if (result.notice_due) noticed.push_back(failure);
    }
    EXPECT_EQ(waits, (std::vector<Clock::duration>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
    // At most one a minute: the 11th comes 63 s after the 5th, then a minute apart.
    EXPECT_EQ(noticed, (std::vector<int>{11, 12, 13}));

    // A quiet address starts afresh once a minute has passed after its wait.
    now += 60s + 60s + 1s;
    EXPECT_EQ(throttle.delay(one, now), Clock::duration::zero());

    // A full table forgets the quietest address, never the guessing one.
    const auto two = boost::asio::ip::make_address("192.0.2.2");
    const auto three = boost::asio::ip::make_address("2001:db8::3");
    for (int i = 0; i < 6; ++i) throttle.failed(two, now);
    now += 1s;
    throttle.failed(one, now);
    throttle.failed(three, now);
    EXPECT_EQ(throttle.delay(two, now), Clock::duration::zero()) << "two was the quietest";
    throttle.succeeded(one);
    EXPECT_EQ(throttle.delay(one, now), Clock::duration::zero());
}

TEST_F(StreamingServerTest, SnapshotWaitsForAFrameAndReleasesTheCamera) {
    Limits limits;
    limits.snapshot_timeout = 300ms;
    start({}, limits);
    Client client(server_->port());
    client.send(get("/snapshot.jpg"));
    ASSERT_TRUE(source_->wait_wanted(true));
    source_->push("\xff\xd8snapshot\xff\xd9");
    const auto reply = client.read_all();
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_THAT(reply, HasSubstr("Content-Type: image/jpeg"));
    EXPECT_EQ(body_of(reply), "\xff\xd8snapshot\xff\xd9");
    EXPECT_TRUE(source_->wait_wanted(false));
    EXPECT_THAT(status(), HasSubstr("\"format\":{\"width\":640,\"height\":480,"
                                    "\"pixelformat\":\"MJPG\"}"));

    // A camera that delivers nothing: a clear answer in bounded time, camera let go.
    const auto none = request(get("/snapshot.jpg"));
    EXPECT_EQ(status_of(none), 503);
    EXPECT_TRUE(source_->wait_wanted(false));
}

// Reads one multipart part and returns its body.
std::string read_part(Client& client) {
    const auto head = client.read_through("\r\n\r\n");
    EXPECT_EQ(head.rfind("--frixframe\r\nContent-Type: image/jpeg\r\nContent-Length: ", 0), 0u)
        << head;
    const auto length = std::stoul(head.substr(head.rfind(':') + 1));
    auto body = client.read_exactly(length);
    EXPECT_EQ(client.read_exactly(2), "\r\n");
    return body;
}

TEST_F(StreamingServerTest, StreamSendsEveryFrameAsOnePart) {
    start();
    auto viewer_connection = std::make_unique<Client>(server_->port());
    Client& viewer = *viewer_connection;
    viewer.send(get("/stream.mjpg"));
    ASSERT_TRUE(source_->wait_wanted(true));
    ASSERT_TRUE(eventually([&] { return status().find("\"viewers\":1") != std::string::npos; }));

    source_->push("first frame");
    const auto head = viewer.read_through("\r\n\r\n");
    EXPECT_EQ(status_of(head), 200);
    EXPECT_THAT(head, HasSubstr("Content-Type: multipart/x-mixed-replace; boundary=frixframe"));
    EXPECT_EQ(read_part(viewer), "first frame");
    for (int i = 0; i < 20; ++i) {
        const std::string bytes(1000 + i * 5000, static_cast<char>('a' + i));
        source_->push(bytes);
        EXPECT_EQ(read_part(viewer), bytes);
    }
    EXPECT_TRUE(
        eventually([&] { return status().find("\"frames_sent\":21") != std::string::npos; }));

    viewer_connection.reset();  // the only viewer leaves
    EXPECT_TRUE(source_->wait_wanted(false)) << "the camera stays open without viewers";
    EXPECT_THAT(status(), HasSubstr("\"viewers\":0"));
}

// /proc's view of a process: the value of one line of its status file.
std::string proc_status(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 2);
    return {};
}

// What parses the network is another process, of another user when frix is root, with
// no capability and no way back; when it dies, another takes the same port.
TEST_F(StreamingServerTest, TheListenerIsAnUnprivilegedChildThatIsReplacedWhenItDies) {
    // The daemon may start servers on a thread that ends: the child must outlive it.
    std::thread([this] { start(); }).join();
    const pid_t child = server_->http_child();
    ASSERT_GT(child, 0);
    EXPECT_EQ(status_of(request(get("/status"))), 200);
    const std::string uid = std::to_string(::geteuid() == 0 ? 65534 : ::geteuid());
    EXPECT_EQ(proc_status(child, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(proc_status(child, "CapEff"), "0000000000000000");
    EXPECT_EQ(proc_status(child, "CapPrm"), "0000000000000000");
    EXPECT_EQ(proc_status(child, "NoNewPrivs"), "1");
    std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
    const std::string arguments((std::istreambuf_iterator<char>(cmdline)), {});
    EXPECT_THAT(arguments, HasSubstr("frix-http"));
    EXPECT_THAT(arguments, Not(HasSubstr("s3cret")));

    {
        Client viewer(server_->port());
        viewer.send(get("/stream.mjpg"));
        ASSERT_TRUE(source_->wait_wanted(true));
        source_->push("before");
        viewer.read_through("\r\n\r\n");
        EXPECT_EQ(read_part(viewer), "before");
        test::LogCapture log;
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        // Its viewers went with it, so the camera is no longer wanted.
        EXPECT_TRUE(source_->wait_wanted(false));
        EXPECT_TRUE(viewer.closed_by_server());
        EXPECT_TRUE(eventually([&] { return log.contains("frix-http ended (signal Killed)"); }))
            << log.text();
    }
    ASSERT_TRUE(eventually([&] {
        const pid_t next = server_->http_child();
        return next > 0 && next != child && status_of(request(get("/status"))) == 200;
    }));
    Client viewer(server_->port());
    viewer.send(get("/stream.mjpg"));
    ASSERT_TRUE(source_->wait_wanted(true));
    source_->push("after");
    viewer.read_through("\r\n\r\n");
    EXPECT_EQ(read_part(viewer), "after");
}

TEST_F(StreamingServerTest, ViewerThatNeverReadsDropsFramesAndIsLetGo) {
    Limits limits;
    limits.write_timeout = 1500ms;
    start({}, limits);
    Client stuck(server_->port(), 4096);
    stuck.send(get("/stream.mjpg"));
    // 31 MiB through a sanitized server beside other tests: only a hang takes 20 s.
    Client reader(server_->port(), 0, 20);
    reader.send(get("/stream.mjpg"));
    ASSERT_TRUE(eventually([&] { return status().find("\"viewers\":2") != std::string::npos; }));

    const std::string large(1 << 20, 'x');
    source_->push(large);
    reader.read_through("\r\n\r\n");
    EXPECT_EQ(read_part(reader).size(), large.size());
    const std::size_t before = live_heap_bytes();
    std::size_t peak = before;
    for (int i = 0; i < 30; ++i) {
        source_->push(large + std::to_string(i));
        // The reader gets every frame although the other viewer takes none.
        EXPECT_EQ(read_part(reader), large + std::to_string(i));
        peak = std::max(peak, live_heap_bytes());
    }
    // Held at most: the stuck viewer's frame in writing and its pending one, the
    // newest, and one on its way to the reader; 30 frames would be 30 MiB.
    EXPECT_LE(peak - before, std::size_t{8} << 20);
    const auto text = status();
    EXPECT_THAT(text, Not(HasSubstr("\"frames_dropped\":0")));

    // The stuck viewer is closed once its socket stayed full for the write timeout.
    EXPECT_TRUE(eventually([&] { return status().find("\"viewers\":1") != std::string::npos; }));
    source_->push("after");
    EXPECT_EQ(read_part(reader), "after");
}

TEST_F(StreamingServerTest, HostileClientsGetBoundedTimeAndTheViewerGoesOn) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < 2300) GTEST_SKIP() << "needs 2300 descriptors";
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 2300);
    ::setrlimit(RLIMIT_NOFILE, &files);

    Limits limits;
    limits.connections = 64;
    limits.header_timeout = 1000ms;
    start({}, limits);
    Client viewer(server_->port());
    viewer.send(get("/stream.mjpg"));
    ASSERT_TRUE(source_->wait_wanted(true));

    // A header a byte at a time is cut off by the header timeout.
    Client slow(server_->port());
    const auto slow_start = std::chrono::steady_clock::now();
    const std::string slow_header = get("/status");
    std::thread dribble([&] {
        for (char c : slow_header) {
            std::this_thread::sleep_for(100ms);
            // Evicted or timed out: the server has let go.
            if (!slow.try_send(std::string(1, c))) break;
        }
    });
    dribble.join();
    EXPECT_TRUE(slow.closed_by_server());
    EXPECT_LT(std::chrono::steady_clock::now() - slow_start, 2s);

    // A thousand connections that send nothing, and malformed requests among them.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<Client>(server_->port()));
    for (const char* bad : {"\r\n\r\n", "GET\r\n\r\n", "GET / HTTP/9.9\r\n\r\n",
                            "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"})
        EXPECT_EQ(status_of(request(bad)), 400) << bad;

    // The newest connections are served; the idle ones make room for them.
    EXPECT_EQ(status_of(request(get("/status"))), 200);
    for (int i = 0; i < 10; ++i) {
        source_->push("frame " + std::to_string(i));
        if (i == 0) viewer.read_through("\r\n\r\n");
        EXPECT_EQ(read_part(viewer), "frame " + std::to_string(i));
    }
    // Every idle connection is closed, evicted or timed out, in bounded time.
    for (auto& client : idle) EXPECT_TRUE(client->closed_by_server());
}

// With PipeWire alone nothing listens on the network thread, which must still be there
// for stop() to shut down on: else every stop waited its whole bound and warned.
TEST(StreamingServerAloneWithPipewire, StopsWithoutWaitingForANetworkThread) {
    test::LogCapture log;
    Options options;
    options.pipewire = true;
    options.pipewire_remote = "/nonexistent/frix-test/pipewire-0";
    StreamingServer server(options,
                           [](const std::string&) { return std::make_unique<FakeSource>(); });
    server.start("video7");
    server.stop();
    EXPECT_TRUE(log.contains("<notice> [server] Streaming server stopped")) << log.text();
    EXPECT_FALSE(log.contains("did not shut down in time")) << log.text();
}

TEST(BroadcasterTest, RateGateLetsTheAskedRateThrough) {
    boost::asio::io_context io;
    Broadcaster broadcaster(
        io, [](bool) {}, 10);
    auto now = std::chrono::steady_clock::now();
    int due = 0;
    // Three seconds of a camera at 30 frames per second with a few ms of jitter.
    for (int i = 0; i < 90; ++i) {
        const auto jitter = std::chrono::milliseconds((i * 7) % 5 - 2);
        if (broadcaster.frame_due(now + i * 33333us + jitter)) ++due;
    }
    EXPECT_GE(due, 29);
    EXPECT_LE(due, 31);
}

std::string basic(const std::string& user_and_password) {
    std::string encoded(boost::beast::detail::base64::encoded_size(user_and_password.size()), '\0');
    encoded.resize(boost::beast::detail::base64::encode(encoded.data(), user_and_password.data(),
                                                        user_and_password.size()));
    return "Authorization: Basic " + encoded + "\r\n";
}

// A fresh directory under the test's temporary one, removed at the end.
class ScratchDirectory {
public:
    ScratchDirectory()
        : path_(std::filesystem::temp_directory_path() /
                ("frix-access-" + std::to_string(::getpid()) + "-" + std::to_string(++count_))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name, const std::string& text, mode_t mode) const {
        const auto path = (path_ / name).string();
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
    static inline int count_ = 0;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(StreamingServerTest, WithoutAPasswordTheTokenFileIsTheCredential) {
    test::LogCapture log;
    ScratchDirectory scratch;
    const std::string directory = scratch.path() + "/run";
    const std::string path = directory + "/video7.token";
    // A stale token that points elsewhere is replaced, not followed.
    const auto elsewhere = scratch.file("elsewhere", "keep\n", 0644);
    std::filesystem::create_directories(directory);
    std::filesystem::create_symlink(elsewhere, path);
    Options options;
    options.token_directory = directory;
    options.token_group = ::getgid();
    start(options);

    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_gid, ::getgid());
    ASSERT_EQ(::stat(directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(elsewhere), "keep\n");
    auto token = read_file(path);
    ASSERT_EQ(token.size(), 33u) << token;
    token.pop_back();
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

    EXPECT_EQ(status_of(request(get("/status", ""))), 401);
    EXPECT_EQ(status_of(request(get("/status", basic("viewer:" + token.substr(1))))), 401);
    EXPECT_EQ(status_of(request(get("/status", basic(":" + token)))), 200);
    EXPECT_EQ(status_of(request(get("/status", basic("anyone:" + token)))), 200);
    EXPECT_TRUE(log.contains("<notice> [server] No password given: the token in " + path +
                             " is the password (any user name), e.g. curl -u :$(cat " + path +
                             ") http://127.0.0.1:" + std::to_string(server_->port()) +
                             "/snapshot.jpg"))
        << log.text();
    EXPECT_FALSE(log.contains(token)) << "the token is in the log";

    // Each start makes another token; a stopped server leaves none behind.
    server_->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    start(options);
    EXPECT_NE(read_file(path), token + "\n");
}

TEST(ServerOptions, TheHttpChildsUserIsNeverRoot) {
    auto refusal = [](const std::vector<std::string>& arguments) {
        try {
            parse_options(arguments);
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(refusal({"--port=9000", "--server-user=root"}),
              "the argument ('root') for option '--server-user' is invalid: the HTTP child "
              "talks to the network and must not run as root");
    EXPECT_EQ(refusal({"--port=9000", "--server-user=0"}),
              "the argument ('0') for option '--server-user' is invalid: the HTTP child "
              "talks to the network and must not run as root");
    EXPECT_EQ(refusal({"--port=9000", "--server-user=no-such-user-here"}),
              "the argument ('no-such-user-here') for option '--server-user' is invalid: use a "
              "user name or UID");
    EXPECT_EQ(refusal({"--server-user=nobody"}), "--server-user needs --port or --bind");

    const auto options = parse_options({"--port=9000", "--server-user=4242"});
    EXPECT_EQ(options.server_uid, 4242u);
    EXPECT_EQ(options.server_gid, 4242u);
    EXPECT_THAT(options.http_program, ::testing::EndsWith("/frix-http"));
    // Root sheds its privileges to frix's own user when there is one, else nobody's; any
    // other user has none to shed.
    const auto defaults = parse_options({"--port=9000"});
    const passwd* frix = ::getpwnam("frix");
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t expected = ::geteuid() != 0 ? ::geteuid()
                           : frix           ? frix->pw_uid
                           : nobody         ? nobody->pw_uid
                                            : 0;
    EXPECT_EQ(defaults.server_uid, expected);
    EXPECT_TRUE(parse_options({"--pipewire"}).http_program.empty()) << "no HTTP, no child";
}

// A child that cannot drop its privileges says why, and frix does not start: it must not
// serve less than it was asked to.
TEST_F(StreamingServerTest, AChildThatCannotBecomeItsUserIsAFailureToStartWithItsReason) {
    const std::string program = "/tmp/frix-http-refuses-" + std::to_string(::getpid());
    {
        std::ofstream script(program);
        script << "#!/bin/sh\necho 'log error cannot become user 4242: Operation not permitted "
                  "(frix needs CAP_SETUID and CAP_SETGID to serve HTTP)' >&6\nexit 1\n";
    }
    ::chmod(program.c_str(), 0755);
    Options options;
    options.port = 0;
    options.http = true;
    options.password = "s3cret";
    options.http_program = program;
    StreamingServer server(options,
                           [](const std::string&) { return std::make_unique<FakeSource>(); });
    try {
        server.start("video7");
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Cannot start the streaming server on 127.0.0.1:0: cannot become user 4242: "
                     "Operation not permitted (frix needs CAP_SETUID and CAP_SETGID to serve "
                     "HTTP)");
    }
    EXPECT_EQ(server.port(), 0);
    std::remove(program.c_str());
}

TEST(ServerOptions, APasswordFileMustBePrivate) {
    test::LogCapture log;
    ScratchDirectory scratch;
    const auto path = scratch.file("pw", "file-s3cret\n", 0644);
    const auto refusal = [](const std::vector<std::string>& arguments) -> std::string {
        try {
            parse_options(arguments);
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return "accepted";
    };
    EXPECT_EQ(
        refusal({"--password-file=" + path}),
        "refusing the password file " + path + ": its mode 0644 lets others read it; chmod 600 it");
    ::chmod(path.c_str(), 0640);
    EXPECT_THAT(refusal({"--password-file=" + path}), HasSubstr("its mode 0640 lets others"));
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(parse_options({"--password-file=" + path}).password, "file-s3cret");
    EXPECT_THAT(refusal({"--password-file=" + scratch.file("empty", "", 0600)}),
                HasSubstr("it holds no password"));
    EXPECT_THAT(refusal({"--password-file=" + scratch.path() + "/none"}),
                HasSubstr("No such file or directory"));
    EXPECT_THAT(refusal({"--password-file=" + path, "--password=x"}),
                HasSubstr("give --password-file alone"));

    // systemd's LoadCredential= directory, when it holds frix-password.
    ::setenv("CREDENTIALS_DIRECTORY", scratch.path().c_str(), 1);
    EXPECT_EQ(parse_options({}).password, "");
    scratch.file("frix-password", "credential-s3cret", 0400);
    EXPECT_EQ(parse_options({}).password, "credential-s3cret");
    EXPECT_EQ(parse_options({"--password-file=" + path}).password, "file-s3cret");
    ::unsetenv("CREDENTIALS_DIRECTORY");

    EXPECT_FALSE(log.contains("cmdline"));
    EXPECT_EQ(parse_options({"--password=line-s3cret"}).password, "line-s3cret");
    EXPECT_TRUE(
        log.contains("<warning> [server] A password given with --password can be read "
                     "by every local user in /proc/PID/cmdline: use --password-file"))
        << log.text();
    EXPECT_FALSE(log.contains("s3cret")) << log.text();
}

TEST(ServerOptions, PlainHttpBeyondLoopbackNeedsInsecureHttp) {
    try {
        parse_options({"--bind=0.0.0.0", "--password=x"});
        ADD_FAILURE() << "plain HTTP on 0.0.0.0 was taken";
    } catch (const std::invalid_argument& refusal) {
        EXPECT_EQ(std::string(refusal.what()),
                  "refusing to serve the camera on 0.0.0.0 over plain HTTP: add --server-option "
                  "'--tls-cert=PATH' and --server-option '--tls-key=PATH', or --server-option "
                  "'--insecure-http'");
    }
    EXPECT_TRUE(parse_options({"--bind=0.0.0.0", "--insecure-http"}).insecure_http);
    EXPECT_EQ(parse_options({"--bind=::", "--tls-cert=c", "--tls-key=k"}).tls_key, "k");
    EXPECT_THROW(parse_options({"--tls-cert=c"}), std::invalid_argument);
    EXPECT_THROW(parse_options({"--viewers-per-address=0"}), std::invalid_argument);
    EXPECT_THROW(parse_options({"--token-group=no-such-group-here"}), std::invalid_argument);
    EXPECT_EQ(parse_options({"--token-group=4321"}).token_group, 4321u);
}

// A TLS client with bounded waits that fetches one path.
std::string fetch_over_tls(std::uint16_t port, const std::string& request_text,
                           const std::function<void()>& after_sending) {
    namespace ssl = boost::asio::ssl;
    boost::asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
    stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval timeout{5, 0};
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                 sizeof timeout);
    stream.handshake(ssl::stream_base::client);
    boost::asio::write(stream, boost::asio::buffer(request_text));
    after_sending();
    std::string reply;
    boost::system::error_code error;
    char chunk[4096];
    while (!error) reply.append(chunk, stream.read_some(boost::asio::buffer(chunk), error));
    return reply;
}

TEST_F(StreamingServerTest, HttpsServesTheRightClientAndPlainHttpGetsNothing) {
    ScratchDirectory scratch;
    const auto key = scratch.path() + "/key.pem", cert = scratch.path() + "/cert.pem";
    const auto made = std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                                   "/CN=127.0.0.1 -keyout " +
                                   key + " -out " + cert + " 2>/dev/null")
                                      .c_str());
    if (made != 0) GTEST_SKIP() << "the openssl command cannot make a certificate";
    Options options;
    options.tls_cert = cert;
    options.tls_key = key;
    start(options);

    const auto snapshot = fetch_over_tls(server_->port(), get("/snapshot.jpg"), [&] {
        ASSERT_TRUE(source_->wait_wanted(true));
        source_->push("\xff\xd8tls\xff\xd9");
    });
    EXPECT_EQ(status_of(snapshot), 200) << snapshot;
    EXPECT_EQ(body_of(snapshot), "\xff\xd8tls\xff\xd9");
    EXPECT_EQ(status_of(fetch_over_tls(server_->port(), get("/status", ""), [] {})), 401);

    const auto plain = request(get("/snapshot.jpg"));
    EXPECT_THAT(plain, Not(HasSubstr("HTTP/1.1"))) << plain;
    EXPECT_THAT(plain, Not(HasSubstr("tls"))) << plain;
    EXPECT_EQ(status_of(fetch_over_tls(server_->port(), get("/status"), [] {})), 200)
        << "the plain request broke the server";

    StreamingServer unreadable(
        [&] {
            auto broken = options;
            broken.tls_key = scratch.path() + "/none.pem";
            broken.port = 0;
            broken.http = true;
            return broken;
        }(),
        [](const std::string&) { return std::make_unique<FakeSource>(); });
    EXPECT_THROW(unreadable.start("video7"), std::runtime_error);
}

TEST_F(StreamingServerTest, AnOccupiedPortIsAFailureToStart) {
    start();
    Options options;
    options.port = server_->port();
    options.http = true;
    options.password = "s3cret";
    StreamingServer second(options,
                           [](const std::string&) { return std::make_unique<FakeSource>(); });
    try {
        second.start("video7");
        ADD_FAILURE() << "a second server started on a bound port";
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Cannot start the streaming server on 127.0.0.1:" + std::to_string(options.port) +
                      ": bind: Address already in use");
    }
    EXPECT_EQ(second.port(), 0);
    EXPECT_EQ(status_of(request(get("/status"))), 200) << "the first one goes on";
}

TEST_F(StreamingServerTest, OneAddressCannotTakeEveryPlace) {
    Options options;
    options.viewers_per_address = 2;
    start(options);
    auto first = std::make_unique<Client>(server_->port());
    Client second(server_->port());
    first->send(get("/stream.mjpg"));
    second.send(get("/stream.mjpg"));
    ASSERT_TRUE(eventually([&] { return status().find("\"viewers\":2") != std::string::npos; }));
    const auto third = request(get("/stream.mjpg"));
    EXPECT_EQ(status_of(third), 429);
    EXPECT_EQ(body_of(third), "Too many viewers from this address\n");
    first.reset();
    ASSERT_TRUE(eventually([&] { return status().find("\"viewers\":1") != std::string::npos; }));
    Client again(server_->port());
    again.send(get("/stream.mjpg"));
    ASSERT_TRUE(eventually([&] { return status().find("\"viewers\":2") != std::string::npos; }));
    source_->push("frame");
    again.read_through("\r\n\r\n");
    EXPECT_EQ(read_part(again), "frame");
}

TEST_F(StreamingServerTest, AnAuthenticatedViewerGetsInBesideIdleConnections) {
    start();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 128; ++i) idle.push_back(std::make_unique<Client>(server_->port()));
    Client viewer(server_->port());
    viewer.send(get("/stream.mjpg"));
    ASSERT_TRUE(source_->wait_wanted(true));
    for (int i = 0; i < 3; ++i) {
        source_->push("frame " + std::to_string(i));
        if (i == 0) viewer.read_through("\r\n\r\n");
        EXPECT_EQ(read_part(viewer), "frame " + std::to_string(i));
    }
    EXPECT_EQ(status_of(request(get("/status"))), 200);
    EXPECT_TRUE(idle.front()->closed_by_server()) << "the oldest idle one made room";
}

// Guesses that the throttle holds back have sent their request, so they are not idle:
// they still must not fill the places of those who have the password.
TEST_F(StreamingServerTest, GuessesHeldBackLeaveRoomForThePassword) {
    // The request trace stays in frix-http; in this process it shows what was read.
    in_child_ = false;
    test::LogCapture log;
    Limits limits;
    limits.connections = 16;
    limits.unauthenticated = 12;
    start({}, limits);
    for (int i = 0; i < 5; ++i) request(get("/status", basic("viewer:wrong")));
    std::vector<std::unique_ptr<Client>> guesses;
    for (int i = 0; i < 20; ++i) {
        guesses.push_back(std::make_unique<Client>(server_->port()));
        guesses.back()->send(get("/status", basic("viewer:wrong")));
    }
    // Each request read is logged; the throttle holds every one at least a second.
    ASSERT_TRUE(eventually([&] { return log.count("HTTP GET /status") >= 5 + 12; }))
        << log.count("HTTP GET /status");
    EXPECT_EQ(status_of(request(get("/status"))), 200);
    Client viewer(server_->port());
    viewer.send(get("/stream.mjpg"));
    ASSERT_TRUE(source_->wait_wanted(true));
    source_->push("frame");
    viewer.read_through("\r\n\r\n");
    EXPECT_EQ(read_part(viewer), "frame");
}

}  // namespace
}  // namespace frix::streaming
