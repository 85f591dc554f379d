/*
 * Checks the recorder's GStreamer pipeline from its text to the finished file. The first tests
 * compare the built description word for word, look at the encoder list and feed made-up errors to
 * the classifier, without recording. The later ones set a source, call start with settings from
 * the fixture, and judge the result by its kind, its text and the pipeline it holds. Where a
 * recording did start, finish must come before the file is read. The source chosen for a test lies
 * outside the fixture object, so the choice has to be made before start.
 */
#include "desktop/recorder/pipeline.h"

#include <thread>

#include <gtest/gtest.h>

#include "desktop/recorder/media_fixture.h"
#include "desktop/recorder/test_support.h"

namespace kestrova::desktop::recorder {
namespace {

using namespace std::chrono_literals;

// Zero turns off the limits on buffers and bytes, which leaves the time limit of 2,000,000,000 ns,
// that is 2 seconds. The text is part of the expected descriptions below, so it has to match the
// built one to the letter.
constexpr std::string_view kQueue =
    "queue max-size-buffers=0 max-size-bytes=0 max-size-time=2000000000";

// GoogleTest builds a new fixture object for each test, so the folder and the settings are fresh,
// while SetUp and TearDown handle what outlives the object.
class MediaPipeline : public ::testing::Test {
  protected:
    void SetUp() override { without_sound_server(); }
    // Runs even when an ASSERT has left the test body early, so a failed test does not skip this
    // call.
    void TearDown() override { set_source_for_tests(""); }

    // The numbers 17 and 42 are there to be recognised as fd=17 and path=42 in the description. No
    // such descriptor is opened here, which is why a test that calls start sets another source
    // first.
    PipelineSettings settings(VideoEncoder encoder) {
        PipelineSettings s;
        s.output = folder.path() / "out.mp4";
        s.descriptor = 17;
        s.node = 42;
        s.encoder = encoder;
        return s;
    }

    TestFolder folder;
};

// Whole strings are compared, so a changed space, element name or order fails the test. The
// settings object is altered step by step through four states: no sound, microphone, both, system
// sound.
TEST_F(MediaPipeline, DescriptionsWithAndWithoutSound) {
    PipelineSettings s = settings(VideoEncoder::X264enc);
    const std::string video = fmt::format(
        "pipewiresrc name=src fd=17 path=42 do-timestamp=true always-copy=true keepalive-time=500 "
        "! "
        "{} name=vq ! videoconvert ! videoscale name=vscale add-borders=true ! videorate ! "
        "capsfilter name=vcaps caps=video/x-raw,framerate=30/1 ! x264enc pass=qual quantizer=23 "
        "speed-preset=ultrafast tune=zerolatency key-int-max=60 name=venc ! h264parse ! queue ! "
        "mux. ",
        kQueue);
    // The muxer is declared last, although the branches before it already link to "mux."; the
    // GStreamer parser resolves such names once it has read the whole text. The fragment duration
    // is in milliseconds, so 1000 is one second.
    const std::string end = "mp4mux name=mux fragment-duration=1000 ! filesink name=sink";
    // The caller passes "voaacenc bitrate=160000" and the description adds name=aenc behind it.
    // Errors from the sound encoder are later told by that name.
    const std::string aac =
        "audioconvert ! voaacenc bitrate=160000 name=aenc ! aacparse ! queue ! mux. ";
    const std::string sys = fmt::format(
        "pulsesrc name=sys device=\"@DEFAULT_MONITOR@\" client-name=kestrova-recorder ! "
        "audioconvert ! "
        "audioresample ! audio/x-raw,rate=48000,channels=2 ! {}",
        kQueue);
    const std::string mic = fmt::format(
        "pulsesrc name=mic client-name=kestrova-recorder ! audioconvert ! audioresample ! "
        "audio/x-raw,rate=48000,channels=2 ! {}",
        kQueue);

    EXPECT_EQ(description(s, "voaacenc bitrate=160000"), video + end);
    s.microphone = true;
    EXPECT_EQ(description(s, "voaacenc bitrate=160000"), video + mic + " ! " + aac + end);
    s.system_sound = true;
    // With two sounds each branch ends at "amix." and one mixer feeds the AAC encoder, system
    // sound first. With a single sound there is no mixer and the branch runs straight into the
    // encoder.
    EXPECT_EQ(description(s, "voaacenc bitrate=160000"),
              video + sys + " ! amix. " + mic + " ! amix. audiomixer name=amix ! " + aac + end);
    s.microphone = false;
    EXPECT_EQ(description(s, "voaacenc bitrate=160000"), video + sys + " ! " + aac + end);
}

TEST_F(MediaPipeline, EncodersAreTriedGraphicsCardFirstAndX264Last) {
    const auto found = available_encoders();
    ASSERT_FALSE(found.empty()) << "the Debian packages carry x264enc and openh264enc";
    EXPECT_EQ(found.back(), VideoEncoder::X264enc);
    const VideoEncoder order[] = {VideoEncoder::Vah264enc, VideoEncoder::Vaapih264enc,
                                  VideoEncoder::Openh264enc, VideoEncoder::X264enc};
    // The position moves forward and is not reset between encoders, so the found list may leave
    // out entries but not swap them. For Openh264enc then X264enc it goes 0 to 2, then to 3; the
    // reverse would run from 3 to 4 and fail.
    std::size_t at = 0;
    for (auto e : found) {
        while (at < 4 && order[at] != e) ++at;
        ASSERT_LT(at, 4u) << "out of order: " << factory_name(e);
    }
    EXPECT_EQ(readiness(), std::nullopt);
    EXPECT_TRUE(aac_encoder().has_value());
}

// Errors from venc, sys, mic, aenc and amix are sorted by the sender alone, whatever the text. For
// src and sink the text decides: "not-negotiated" from src counts against the encoder, other text
// from it against the source.
TEST_F(MediaPipeline, FailuresAreClassifiedBySenderAndText) {
    struct Case {
        std::string sender, text;
        StartKind kind;
    } cases[] = {
        {"venc", "anything", StartKind::Encoder},
        {"sys", "Could not connect", StartKind::Sound},
        {"mic", "x", StartKind::Sound},
        {"aenc", "x", StartKind::Sound},
        {"amix", "x", StartKind::Sound},
        {"src", "Internal data stream error. (streaming stopped, reason not-negotiated (-4))",
         StartKind::Encoder},
        {"src", "the stream is gone", StartKind::Source},
        {"sink", "could not open openh264enc thing", StartKind::Encoder},
        {"sink", "Could not open file for writing", StartKind::Other},
        {"", "no sender", StartKind::Other},
    };
    for (const auto& c : cases) {
        // The chosen encoder is an argument because its name may turn up in a message from another
        // element: "openh264enc" in the sink's text makes that row an encoder failure, while the
        // next sink row, without it, is Other.
        EXPECT_EQ(classify(c.sender, c.text, VideoEncoder::Openh264enc), c.kind)
            << c.sender << ": " << c.text;
    }
    // A description that fails to parse has no sending element, so the text has to tell the part.
    // The second message does not contain "x264enc"; the names venc and h264parse0 are what it
    // offers.
    EXPECT_EQ(classify_parse("no element \"vah264enc\"", VideoEncoder::Vah264enc),
              StartKind::Encoder);
    EXPECT_EQ(classify_parse("could not link venc to h264parse0", VideoEncoder::X264enc),
              StartKind::Encoder);
    EXPECT_EQ(classify_parse("no element \"pulsesrc\"", VideoEncoder::X264enc), StartKind::Sound);
    EXPECT_EQ(classify_parse("no element \"fdkaacenc\"", VideoEncoder::X264enc), StartKind::Sound);
    EXPECT_EQ(classify_parse("syntax error", VideoEncoder::X264enc), StartKind::Other);
}

TEST_F(MediaPipeline, ErrorTextsAndSenders) {
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    // A plain identity element carries the name "venc", since is_from goes by the object's name
    // and not by the kind of element.
    GstElement* e = gst_element_factory_make("identity", "venc");
    GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "it broke");
    // GStreamer copies the GError into the message, so one error serves three messages here and is
    // freed once at the end.
    GstMessage* with_debug = gst_message_new_error(GST_OBJECT(e), err, "deep reason");
    GstMessage* without = gst_message_new_error(GST_OBJECT(e), err, nullptr);
    GstMessage* eos = gst_message_new_eos(GST_OBJECT(e));
    EXPECT_EQ(error_text(with_debug), "it broke (deep reason)");
    EXPECT_EQ(error_text(without), "it broke");
    EXPECT_EQ(error_text(eos), "");
    EXPECT_TRUE(is_from(with_debug, "venc"));
    // The name has to match in full: neither a shorter "ven" nor a longer "venc0" counts as the
    // sender.
    EXPECT_FALSE(is_from(with_debug, "ven"));
    EXPECT_FALSE(is_from(with_debug, "venc0"));
    // A message may have no source object at all, and is_from must answer false for it instead of
    // reading a name.
    GstMessage* orphan = gst_message_new_error(nullptr, err, nullptr);
    EXPECT_FALSE(is_from(orphan, "venc"));
    for (GstMessage* m : {with_debug, without, eos, orphan}) gst_message_unref(m);
    g_error_free(err);
    gst_object_unref(e);
}

// Each installed software encoder records the test picture; odd sizes are made even.
TEST_F(MediaPipeline, RecordsAnEvenSizedH264FileWithEachEncoder) {
    struct Case {
        int width, height;
        VideoEncoder encoder;
        std::string expect_width, expect_height;
    } cases[] = {
        {641, 481, VideoEncoder::Openh264enc, "Width: 640", "Height: 480"},
        {1001, 601, VideoEncoder::X264enc, "Width: 1000", "Height: 600"},
    };
    for (const auto& c : cases) {
        use_test_source(c.width, c.height);
        PipelineSettings s = settings(c.encoder);
        // Each case writes its own file, so the second cannot be judged by what the first left
        // behind.
        s.output =
            folder.path() / fmt::format("{}-{}x{}.mp4", factory_name(c.encoder), c.width, c.height);
        auto started = start(s);
        ASSERT_EQ(started.kind, StartKind::Started) << started.text;
        // Gives pictures time to reach the file before it is ended; at the 30 frames a second of
        // the description, 300 ms is about nine.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(finish(started.pipeline, false, false), std::nullopt);
        // Starts from a value other than NULL, so the check below passes only if the query really
        // wrote the state. The zero time-out reads the state without waiting for a change.
        GstState state = GST_STATE_VOID_PENDING;
        gst_element_get_state(started.pipeline.get(), &state, nullptr, 0);
        EXPECT_EQ(state, GST_STATE_NULL);
        const std::string info = discover(s.output);
        EXPECT_NE(info.find("H.264"), std::string::npos) << info;
        // The line break is part of the search, so "Width: 640" is not found inside a longer
        // number such as 6400. The odd 641 has to come out rounded down, not up.
        EXPECT_NE(info.find(c.expect_width + "\n"), std::string::npos) << info;
        EXPECT_NE(info.find(c.expect_height + "\n"), std::string::npos) << info;
        EXPECT_NE(info.find("Quicktime"), std::string::npos) << info;
    }
}

TEST_F(MediaPipeline, ATinyPictureTheEncoderRefusesIsAnEncoderFailure) {
    // 1x1 is asked of the encoder as 2x2, which no software encoder takes: the next one is tried.
    use_test_source(1, 1);
    auto started = start(settings(VideoEncoder::X264enc));
    EXPECT_EQ(started.kind, StartKind::Encoder) << started.text;
    // A failed start hands back no pipeline, so the caller has nothing to finish.
    EXPECT_FALSE(started.pipeline);
}

TEST_F(MediaPipeline, SoundWithoutASoundServerIsASoundFailure) {
    use_test_source(320, 240);
    // The three combinations that ask for some sound. Encoder and kind of source also work without
    // sound in other tests, which leaves the sound branch as the part that fails.
    for (auto [sys, mic] :
         {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        PipelineSettings s = settings(VideoEncoder::X264enc);
        s.system_sound = sys;
        s.microphone = mic;
        auto started = start(s);
        EXPECT_EQ(started.kind, StartKind::Sound) << started.text;
        EXPECT_FALSE(started.text.empty());
        EXPECT_FALSE(started.pipeline);
    }
}

TEST_F(MediaPipeline, TheScreenSourceFailingIsASourceFailure) {
    // A source that names itself "src" and cannot start: a missing file.
    set_source_for_tests(
        fmt::format("filesrc name=src location={} ! rawvideoparse width=64 height=64",
                    (folder.path() / "missing.raw").string()));
    // The missing file is reported by the element named src, with a text about the file and not
    // about negotiation, and this pair is what makes it a source failure.
    auto started = start(settings(VideoEncoder::X264enc));
    EXPECT_EQ(started.kind, StartKind::Source) << started.text;
    EXPECT_FALSE(started.text.empty());
}

TEST_F(MediaPipeline, AnUnknownElementIsAParseFailureOfItsPart) {
    // vah264enc is not in Debian's packages: as the chosen encoder it is an encoder failure.
    if (gst_init_check(nullptr, nullptr, nullptr) &&
        gst_element_factory_find("vah264enc") != nullptr) {
        GTEST_SKIP() << "this machine has vah264enc";
    }
    use_test_source(64, 64);
    auto started = start(settings(VideoEncoder::Vah264enc));
    EXPECT_EQ(started.kind, StartKind::Encoder) << started.text;
    // The text must name the missing element, since that name is what ties a parse error to the
    // chosen encoder.
    EXPECT_NE(started.text.find("vah264enc"), std::string::npos) << started.text;
}

TEST_F(MediaPipeline, AnEndThatNeverComesIsGivenUpOn) {
    // A closed valve swallows everything, the end-of-stream included.
    set_source_for_tests(
        "videotestsrc name=src is-live=true ! video/x-raw,width=64,height=64 ! valve drop=true");
    auto started = start(settings(VideoEncoder::X264enc));
    ASSERT_EQ(started.kind, StartKind::Started) << started.text;
    // The limit is cut to 200ms to keep the test short, yet the expected text still speaks of 10
    // seconds: it does not follow the argument.
    EXPECT_EQ(finish(started.pipeline, false, false, 200ms),
              "the recording took more than 10 seconds to end");
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(started.pipeline.get(), &state, nullptr, 0);
    // Giving up on the end still has to stop the pipeline, or its elements would go on running.
    EXPECT_EQ(state, GST_STATE_NULL);
}

TEST_F(MediaPipeline, AGoneSourceStillEndsTheFile) {
    use_test_source(160, 120);
    PipelineSettings s = settings(VideoEncoder::X264enc);
    auto started = start(s);
    ASSERT_EQ(started.kind, StartKind::Started) << started.text;
    // Already ended: no waiting at all.
    Pipeline ended_itself = std::move(started.pipeline);
    EXPECT_EQ(finish(ended_itself, true, false), std::nullopt);
    EXPECT_NE(discover(s.output).find("H.264"), std::string::npos);
    // An empty Pipeline is accepted as well and reports no error.
    Pipeline none;
    EXPECT_EQ(finish(none, false, true), std::nullopt);
}

}  // namespace
}  // namespace kestrova::desktop::recorder
