// kestrova_bench_recorder_cli record <out.mp4>
// The recorder as a process, as gst-launch-1.0 -e runs: the launch description the recorder
// builds for a live 1920x1080 test picture at 30 frames a second (the first installed H.264
// encoder, MP4), the pipeline started, the recording loop (bus, stop channel, context) until
// SIGINT arrives, then the finish that closes the file. Links only the recorder.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>
#include <variant>

#include "desktop/recorder/pipeline.h"
#include "desktop/recorder/recording.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "record") {
        std::fputs("usage: kestrova_bench_recorder_cli record <out.mp4>\n", stderr);
        return 2;
    }
    // SIGINT is taken by a thread of its own, which asks the loop to stop, as the stop button
    // does; blocked before any other thread starts so that none of them receives it.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

    kestrova::desktop::recorder::set_source_for_tests(
        "videotestsrc name=src is-live=true ! video/x-raw,width=1920,height=1080,framerate=30/1");
    kestrova::desktop::recorder::PipelineSettings settings;
    settings.output = argv[2];
    const auto encoders = kestrova::desktop::recorder::available_encoders();
    if (!encoders.empty()) settings.encoder = encoders.front();
    auto started = kestrova::desktop::recorder::start(settings);
    if (started.kind != kestrova::desktop::recorder::StartKind::Started) {
        std::fprintf(stderr, "%s\n", started.text.c_str());
        return 1;
    }
    auto [stop, receiver] = kestrova::platform::rt::unbounded_channel<std::monostate>();
    std::thread interrupted([&stop, interrupt] {
        int signal = 0;
        sigwait(&interrupt, &signal);
        std::monostate m;
        stop.try_send(m);
    });
    interrupted.detach();
    GMainContext* context = g_main_context_new();
    auto closed = std::make_shared<bool>(false);
    const auto end =
        kestrova::desktop::recorder::watch(context, closed, receiver, started.pipeline);
    const auto failure =
        kestrova::desktop::recorder::finish(started.pipeline, end.source_gone, end.already_ended);
    g_main_context_unref(context);
    if (failure) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 1;
    }
    return 0;
}
