// The publish output: its options and URLs, the frame ring against a hostile child, the
// child's reports, and the real frix-publish against a server that refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "servers/jpeg_encoder.h"
#include "servers/options.h"
#include "servers/publish_options.h"
#include "servers/publish_output.h"
#include "servers/publish_ring.h"
#include "servers/publish_status.h"
#include "servers/routes.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_limit.h"

namespace frix::streaming {
namespace {

std::string refusal(const std::vector<std::string>& arguments) {
    try {
        parse_options(arguments);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "accepted";
}

TEST(PublishOptionsTest, UrlsAreCheckedWithTheirReason) {
    EXPECT_EQ(refusal({"--publish=ftp://host/cam"}),
              "--publish ftp://host/cam: unknown scheme 'ftp': use rtsp:// or srt://");
    EXPECT_EQ(refusal({"--publish=host:8554/cam"}),
              "--publish host:8554/cam: not a URL: use rtsp://HOST[:PORT]/PATH or srt://HOST:PORT");
    EXPECT_EQ(refusal({"--publish=rtsp:///cam"}),
              "--publish rtsp:///cam: no host: use rtsp://HOST[:PORT]/PATH");
    EXPECT_EQ(refusal({"--publish=srt://host"}),
              "--publish srt://host: no port: use srt://HOST:PORT");
    EXPECT_EQ(refusal({"--publish=rtsp://host:99999/cam"}),
              "--publish rtsp://host:99999/cam: bad port '99999': use 1 to 65535");
    EXPECT_EQ(refusal({"--publish=rtsp://host:/cam"}),
              "--publish rtsp://host:/cam: bad port ':': use 1 to 65535");
    EXPECT_EQ(refusal({"--publish=rtsp://host/a b"}),
              "--publish rtsp://host/a b: spaces and control characters are not allowed in a URL");
    EXPECT_EQ(
        refusal({"--publish=srt://host:9710?mode=listener"}),
        "--publish srt://host:9710?mode=listener: frix publishes as an SRT caller: drop mode= "
        "or use mode=caller");
    EXPECT_EQ(refusal({"--publish=rtsp://me:secret@host:port/cam"}),
              "--publish rtsp://me:***@host:port/cam: bad port 'port': use 1 to 65535")
        << "the password stays out of the message";

    const auto options = parse_options({"--publish=rtsp://127.0.0.1:8554/cam",
                                        "--publish=srt://[::1]:9710?mode=caller&latency=200",
                                        "--publish=rtsp://camera.example/live"});
    EXPECT_EQ(options.publish.urls.size(), 3u);
    EXPECT_FALSE(options.http) << "publishing opens no HTTP port";
}

TEST(PublishOptionsTest, EncodingOptionsHaveRangesAndDefaults) {
    const auto defaults = parse_options({"--publish=rtsp://h/c"}).publish;
    EXPECT_EQ(defaults.bitrate_kbps, 2000u);
    EXPECT_EQ(defaults.fps, 30u);
    EXPECT_EQ(defaults.gop, 30u) << "one second's worth";
    EXPECT_EQ(defaults.encoder, Encoder::x264);
    EXPECT_EQ(defaults.user, "nobody");
    EXPECT_NE(defaults.uid, 0u);
    EXPECT_EQ(parse_options({"--publish=rtsp://h/c", "--publish-fps=10"}).publish.gop, 10u);
    EXPECT_EQ(parse_options({"--publish=rtsp://h/c", "--encoder=vaapi"}).publish.encoder,
              Encoder::vaapi);

    EXPECT_EQ(refusal({"--publish=rtsp://h/c", "--bitrate=50"}),
              "the argument ('50') for option '--bitrate' is invalid: use 100 to 100000");
    EXPECT_EQ(refusal({"--publish=rtsp://h/c", "--publish-fps=0"}),
              "the argument ('0') for option '--publish-fps' is invalid: use 1 to 120");
    EXPECT_EQ(refusal({"--publish=rtsp://h/c", "--gop=0"}),
              "the argument ('0') for option '--gop' is invalid: use 1 to 1000");
    EXPECT_EQ(refusal({"--publish=rtsp://h/c", "--encoder=nvenc"}),
              "the argument ('nvenc') for option '--encoder' is invalid: use x264 or vaapi");
    EXPECT_EQ(refusal({"--publish=rtsp://h/c", "--publish-user=root"}),
              "the argument ('root') for option '--publish-user' is invalid: the publish child "
              "talks to the network and must not run as root");
    EXPECT_EQ(refusal({"--publish=rtsp://h/c", "--publish-user=0"}),
              "the argument ('0') for option '--publish-user' is invalid: the publish child "
              "talks to the network and must not run as root");
    EXPECT_EQ(refusal({"--publish=rtsp://h/c", "--publish-user=no-such-user-here"}),
              "the argument ('no-such-user-here') for option '--publish-user' is invalid: use a "
              "user name or UID");
    EXPECT_EQ(refusal({"--bitrate=3000"}), "--bitrate needs --publish");
}

TEST(PublishOptionsTest, SecretsAreRedactedAndRetriesBackOff) {
    EXPECT_EQ(redacted_url("rtsp://user:pw@host:8554/cam"), "rtsp://user:***@host:8554/cam");
    EXPECT_EQ(redacted_url("rtsp://user@host/cam"), "rtsp://user@host/cam");
    EXPECT_EQ(redacted_url("srt://h:1?streamid=a&passphrase=0123456789&latency=9"),
              "srt://h:1?streamid=a&passphrase=***&latency=9");
    EXPECT_EQ(redacted_url("rtsp://host/a@b"), "rtsp://host/a@b");

    std::vector<long> delays;
    for (unsigned failures = 0; failures <= 8; ++failures)
        delays.push_back(retry_delay(failures).count());
    EXPECT_EQ(delays, (std::vector<long>{0, 1, 2, 4, 8, 16, 30, 30, 30}));
    EXPECT_EQ(retry_delay(1000).count(), 30);
}

TEST(PublishOptionsTest, VaapiNeedsARenderNode) {
    char directory[] = "/tmp/dri.XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string dri = directory;
    EXPECT_EQ(find_render_node(dri), "");
    std::ofstream(dri + "/card0");
    EXPECT_EQ(find_render_node(dri), "");
    std::ofstream(dri + "/renderD129");
    std::ofstream(dri + "/renderD128");
    EXPECT_EQ(find_render_node(dri), dri + "/renderD128");
    for (const char* name : {"/card0", "/renderD128", "/renderD129"})
        std::remove((dri + name).c_str());
    ::rmdir(directory);

    if (!find_render_node().empty()) GTEST_SKIP() << "this machine has a render node";
    PublishOptions options;
    options.encoder = Encoder::vaapi;
    try {
        check_publishing(publish_program(), options);
        FAIL() << "VA-API without a render node was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no VA-API render node");
    }
}

CameraFrame frame_of(const std::vector<unsigned char>& bytes, std::uint32_t width = 4) {
    return CameraFrame{bytes.data(), bytes.size(), width, 1, V4L2_PIX_FMT_YUYV, width * 2};
}

// The child's view of a ring, mapped from the fd as frix-publish maps it.
struct ChildMapping {
    explicit ChildMapping(const FrameRing& ring)
        : bytes(ring.bytes()),
          base(static_cast<unsigned char*>(
              ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, ring.fd(), 0))),
          reader(base, bytes) {}
    ~ChildMapping() { ::munmap(base, bytes); }
    std::uint64_t& taken() { return reinterpret_cast<RingHeader*>(base)->taken; }

    std::size_t bytes;
    unsigned char* base;
    RingReader reader;
};

TEST(FrameRingTest, OneFrameWaitsWhileTheChildWorks) {
    FrameRing ring(64);
    ChildMapping child(ring);
    ASSERT_TRUE(child.reader.valid());
    RingReader::Frame got{};
    EXPECT_FALSE(child.reader.take(got)) << "nothing published yet";

    const std::vector<unsigned char> first(8, 1), second(8, 2), third(16, 3);
    EXPECT_EQ(ring.put(frame_of(first), 100), FrameRing::Put::stored);
    EXPECT_EQ(ring.put(frame_of(second), 200), FrameRing::Put::busy)
        << "the first frame is not taken yet: the second is dropped";
    ASSERT_TRUE(child.reader.take(got));
    EXPECT_EQ(got.header.seq, 1u);
    EXPECT_EQ(got.header.capture_us, 100);
    EXPECT_EQ(std::vector<unsigned char>(got.data, got.data + got.header.size), first);
    EXPECT_FALSE(child.reader.take(got)) << "the same frame is not taken twice";

    // While the child encodes the first, the second goes into the other slot.
    EXPECT_EQ(ring.put(frame_of(third, 8), 300), FrameRing::Put::stored);
    ASSERT_TRUE(child.reader.take(got));
    EXPECT_EQ(got.header.seq, 2u);
    EXPECT_EQ(got.header.width, 8u);
    EXPECT_EQ(got.header.bytesperline, 16u);
    EXPECT_EQ(std::vector<unsigned char>(got.data, got.data + got.header.size), third);

    const std::vector<unsigned char> huge(65, 0);
    EXPECT_EQ(ring.put(frame_of(huge), 400), FrameRing::Put::too_large);
}

TEST(FrameRingTest, AHostileChildsIndexIsNeverBelieved) {
    FrameRing ring(64);
    ChildMapping child(ring);
    const std::vector<unsigned char> bytes(8, 7);
    ASSERT_EQ(ring.put(frame_of(bytes), 1), FrameRing::Put::stored);

    // Claims a frame it was never given, far out of the ring.
    child.taken() = ~std::uint64_t(0);
    EXPECT_EQ(ring.put(frame_of(bytes), 2), FrameRing::Put::hostile);
    child.taken() = 2;
    EXPECT_EQ(ring.put(frame_of(bytes), 2), FrameRing::Put::hostile);

    // A child that takes honestly, then goes back in time.
    child.taken() = 1;
    EXPECT_EQ(ring.put(frame_of(bytes), 3), FrameRing::Put::stored);
    child.taken() = 2;
    ASSERT_EQ(ring.put(frame_of(bytes), 4), FrameRing::Put::stored);
    child.taken() = 1;
    EXPECT_EQ(ring.put(frame_of(bytes), 5), FrameRing::Put::hostile);

    // Nor can it shrink the memory under the daemon's copies (a SIGBUS).
    EXPECT_EQ(::ftruncate(ring.fd(), 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::ftruncate(ring.fd(), off_t(ring.bytes()) * 2), -1);
    EXPECT_EQ(errno, EPERM);

    // A fresh child starts from nothing.
    ring.reset();
    EXPECT_EQ(ring.put(frame_of(bytes), 6), FrameRing::Put::stored);
}

TEST(PublishStatusTest, ReportsAreParsedDefensively) {
    auto state = parse_child_line("state retrying 4 cannot connect: Connection refused");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, PublishState::retrying);
    EXPECT_EQ(state->retry_seconds, 4u);
    EXPECT_EQ(state->text, "cannot connect: Connection refused");
    ASSERT_TRUE(parse_child_line("state publishing"));
    EXPECT_EQ(parse_child_line("state publishing")->state, PublishState::publishing);

    const auto stats = parse_child_line("stats 90 3 1999872");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->kind, ChildLine::Kind::stats);
    EXPECT_EQ(stats->sent, 90u);
    EXPECT_EQ(stats->dropped, 3u);
    EXPECT_EQ(stats->bitrate, 1999872u);

    const auto log = parse_child_line("log warning frames not published: x");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->level, "warning");
    EXPECT_EQ(log->text, "frames not published: x");

    ASSERT_TRUE(parse_child_line("ready"));
    EXPECT_EQ(parse_child_line("ready")->kind, ChildLine::Kind::ready);
    const auto watched = parse_child_line("wanted 1");
    ASSERT_TRUE(watched);
    EXPECT_EQ(watched->kind, ChildLine::Kind::wanted);
    EXPECT_TRUE(watched->wanted);
    ASSERT_TRUE(parse_child_line("wanted 0"));
    EXPECT_FALSE(parse_child_line("wanted 0")->wanted);

    const auto format = parse_child_line("format 640 480 842094158 1448695129");
    ASSERT_TRUE(format);
    EXPECT_EQ(format->kind, ChildLine::Kind::format);
    EXPECT_EQ(format->width, 640u);
    EXPECT_EQ(format->height, 480u);
    EXPECT_EQ(format->node_fourcc, 842094158u);
    EXPECT_EQ(format->camera_fourcc, 1448695129u);
    ASSERT_TRUE(parse_child_line("log info PipeWire node streaming"));
    EXPECT_EQ(parse_child_line("log info PipeWire node streaming")->level, "info");

    for (const char* bad : {"",
                            "ready now",
                            "wanted",
                            "wanted 2",
                            "wanted 1 1",
                            "wanted yes",
                            "state",
                            "state flying",
                            "state publishing now",
                            "state retrying x why",
                            "state retrying 99999 why",
                            "state retrying 3",
                            "stats 1 2",
                            "stats 1 2 3 4",
                            "stats -1 2 3",
                            "stats 1 2 99999999999999999999999",
                            "log debug x",
                            "format 640 480 1 2 3",
                            "format 640 480 1",
                            "format 0 480 1 1",
                            "format 640 480 0 1",
                            "format 99999 480 1 1",
                            "format 640 480 1 4294967296",
                            "format 640 -480 1 1",
                            "log error",
                            "log error \x1b[31mred",
                            "state publishing\r",
                            "hello"})
        EXPECT_FALSE(parse_child_line(bad)) << '"' << bad << '"';
    EXPECT_FALSE(parse_child_line("log notice " + std::string(600, 'a')));
}

TEST(PublishStatusTest, LinesAreSplitAndOverlongOnesDropped) {
    LineSplitter splitter;
    EXPECT_TRUE(splitter.feed("state conn").empty());
    EXPECT_EQ(splitter.feed("ecting\nstats 1 0 0\nlog"),
              (std::vector<std::string>{"state connecting", "stats 1 0 0"}));
    EXPECT_TRUE(splitter.feed(std::string(2000, 'x')).empty());
    EXPECT_EQ(splitter.feed("still the long one\nstate publishing\n"),
              (std::vector<std::string>{"state publishing"}));
}

TEST(PublishStatusTest, StatusShowsEachTarget) {
    PublishStatus up{"rtsp://u:***@h/c", PublishState::publishing, "", 90, 2, 1999872, 0};
    PublishStatus down{
        "srt://h:1", PublishState::retrying, "cannot connect: \"refused\"", 0, 40, 0, 3};
    Statistics statistics;
    EXPECT_EQ(status_json("video0", statistics, publish_json({up, down})),
              "{\"camera\":\"video0\",\"viewers\":0,\"frames_sent\":0,\"frames_dropped\":0,"
              "\"format\":null,\"publish\":[{\"url\":\"rtsp://u:***@h/c\",\"state\":\"publishing\","
              "\"error\":null,\"bitrate\":1999872,\"frames_sent\":90,\"frames_dropped\":2,"
              "\"restarts\":0},{\"url\":\"srt://h:1\",\"state\":\"retrying\",\"error\":"
              "\"cannot connect: \\\"refused\\\"\",\"bitrate\":0,\"frames_sent\":0,"
              "\"frames_dropped\":40,\"restarts\":3}]}\n");
    EXPECT_EQ(status_json("video0", statistics).find("publish"), std::string::npos);
}

// Polls `condition` until it holds or the wait limit passes.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + test::wait_limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A 640x480 YUYV picture: dark on the left half, light on the right.
std::vector<unsigned char> halves() {
    std::vector<unsigned char> bytes(640 * 480 * 2, 0x80);
    for (std::size_t at = 0; at < bytes.size(); at += 2)
        bytes[at] = (at / 2) % 640 < 320 ? 64 : 192;
    return bytes;
}

// Feeds `frame` (by default halves()) at about 30 a second until `done`.
template <typename Done>
void feed(PublishOutput& output, Done done, CameraFrame frame = {}) {
    static const std::vector<unsigned char> bytes = halves();
    if (!frame.data) frame = {bytes.data(), bytes.size(), 640, 480, V4L2_PIX_FMT_YUYV, 1280};
    const auto deadline = std::chrono::steady_clock::now() + test::wait_limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        output.take_frame(frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
}

TEST(PublishOutputTest, FramesWithoutAChildAreDroppedAndCounted) {
    PublishOutput output("rtsp://127.0.0.1:1/cam", PublishOptions{}, "/nonexistent/frix-publish");
    EXPECT_FALSE(output.wants_frames()) << "before start";
    test::LogCapture log;
    output.start();
    EXPECT_TRUE(output.wants_frames());
    ASSERT_TRUE(
        log.wait_for("Publishing to rtsp://127.0.0.1:1/cam: cannot run "
                     "/nonexistent/frix-publish: No such file or directory"));
    feed(output, [&] { return output.status().frames_dropped >= 3; });
    EXPECT_GE(output.status().frames_dropped, 3u);
    EXPECT_EQ(output.status().frames_sent, 0u);
    output.stop();
    EXPECT_FALSE(output.wants_frames());
}

class RealChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
    }
};

TEST_F(RealChildTest, ARefusingServerIsRetriedAndToldOnce) {
    PublishOptions options;
    ASSERT_NO_THROW(check_publishing(publish_program(), options));
    // Port 1 on the loopback: nobody listens, the connection is refused at once.
    PublishOutput output("rtsp://127.0.0.1:1/cam", options, publish_program());
    test::LogCapture log;
    output.start();
    feed(output, [&] { return output.status().state == PublishState::retrying; });
    const auto status = output.status();
    EXPECT_EQ(status.state, PublishState::retrying);
    EXPECT_EQ(status.error, "cannot connect: Connection refused");
    EXPECT_EQ(status.url, "rtsp://127.0.0.1:1/cam");
    EXPECT_GT(status.frames_dropped, 0u);
    // The second try comes a second later, the third two after that: told once.
    const std::string again = "<debug> [server] Publishing to rtsp://127.0.0.1:1/cam: retrying";
    feed(output, [&] { return log.count(again) >= 2; });
    EXPECT_GE(log.count(again), 2u) << log.text();
    EXPECT_EQ(log.count("<notice> [server] Publishing to rtsp://127.0.0.1:1/cam: cannot "
                        "connect: Connection refused; retrying"),
              1u)
        << log.text();
    EXPECT_EQ(output.status().restarts, 0u) << "the child stays up while it retries";
    output.stop();
}

// The whole way out without a VM: ffmpeg as the server decodes what frix-publish sends,
// and the last frame still shows the two halves (`dark` and `light` in its luma).
void expect_decoded(const std::string& url, const std::string& listen, CameraFrame frame = {},
                    int dark = 64, int light = 192) {
    char directory[] = "/tmp/publish-out.XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string out = std::string(directory) + "/out.yuv";
    const std::string listener =
        "timeout 60 ffmpeg -nostdin -loglevel error " + listen +
        " -frames:v 30 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + out +
        " >/dev/null 2>&1; touch " + out + ".done";
    std::thread server([&] { [[maybe_unused]] const int status = std::system(listener.c_str()); });
    PublishOutput output(url, PublishOptions{}, publish_program());
    test::LogCapture log;
    output.start();
    feed(
        output, [&] { return std::ifstream(out + ".done").good(); }, frame);
    server.join();
    std::ifstream file(out, std::ios::binary);
    const std::vector<unsigned char> got{std::istreambuf_iterator<char>(file), {}};
    ASSERT_EQ(got.size(), 30u * 640 * 480 * 3 / 2) << log.text();
    const unsigned char* last = got.data() + 29 * 640 * 480 * 3 / 2;
    EXPECT_NEAR(last[240 * 640 + 100], dark, 4) << "the dark half";
    EXPECT_NEAR(last[240 * 640 + 540], light, 4) << "the light half";
    EXPECT_TRUE(log.contains("<notice> [server] Publishing H.264 to " + url + " at 2000 kbit/s"));
    // Counted once a second: the count may trail what the listener got.
    feed(
        output, [&] { return output.status().frames_sent >= 30; }, frame);
    EXPECT_GE(output.status().frames_sent, 30u);
    output.stop();
    std::remove(out.c_str());
    std::remove((out + ".done").c_str());
    ::rmdir(directory);
}

TEST_F(RealChildTest, ListenersDecodeTheFrames) {
    if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no ffmpeg";
    expect_decoded("rtsp://127.0.0.1:18554/cam",
                   "-rtsp_flags listen -i rtsp://127.0.0.1:18554/cam");
    expect_decoded("srt://127.0.0.1:19710", "-i srt://127.0.0.1:19710?mode=listener");

    // A camera that sends MJPEG: decoded in the child, then encoded; JPEG's full range
    // comes out as video range.
    JpegEncoder jpeg(90);
    const auto yuyv = halves();
    const auto encoded = jpeg.encode(yuyv.data(), yuyv.size(), {640, 480, V4L2_PIX_FMT_YUYV});
    expect_decoded("rtsp://127.0.0.1:18555/cam", "-rtsp_flags listen -i rtsp://127.0.0.1:18555/cam",
                   {encoded->data(), encoded->size(), 640, 480, V4L2_PIX_FMT_MJPEG, 0},
                   16 + 64 * 219 / 255, 16 + 192 * 219 / 255);
}

// A child that scribbles over the ring's index and reports garbage: the daemon ends it,
// starts another, and its status stays sane.
TEST_F(RealChildTest, AHostileChildIsEndedAndReplaced) {
    char path[] = "/tmp/hostile-publish.XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string script =
        "#!/usr/bin/python3\n"
        "import mmap, os, struct, time\n"
        "os.write(5, b'state publishing\\nstats 18446744073709551616 0 0\\n\\x00\\xff junk\\n' +"
        " b'x' * 5000 + b'\\nstate retrying 5\\n')\n"
        "ring = mmap.mmap(3, 0)\n"
        "ring[64:72] = struct.pack('<Q', 2**64 - 1)\n"
        "os.read(0, 4096)\n"
        "time.sleep(60)\n";
    ASSERT_EQ(::write(fd, script.data(), script.size()), ssize_t(script.size()));
    ::fchmod(fd, 0755);
    ::close(fd);
    PublishOutput output("rtsp://127.0.0.1:1/cam", PublishOptions{}, path);
    test::LogCapture log;
    output.start();
    feed(output, [&] { return log.contains("frix-publish wrote a bad frame index; ending it"); });
    EXPECT_TRUE(
        log.contains("<warning> [server] Publishing to rtsp://127.0.0.1:1/cam: "
                     "frix-publish wrote a bad frame index; ending it"))
        << log.text();
    feed(output, [&] { return output.status().restarts >= 1; });
    const auto status = output.status();
    EXPECT_GE(status.restarts, 1u);
    EXPECT_EQ(status.frames_sent, 0u) << "an out-of-range count is no count";
    EXPECT_TRUE(log.contains("restarting frix-publish in 1 s"));
    output.stop();
    std::remove(path);
}

}  // namespace
}  // namespace frix::streaming
