// Mixing 64 looping sources for 1024 frames: through the mixer (its render
// also feeds the analyser) against OpenAL Soft's loopback device rendering
// the same 64 sources with nothing around it. Goal: mixer <= 1.2x.
//
// Run: build/bin/audio_bench
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <benchmark/benchmark.h>

#include <cmath>

#include "core/asio.hpp"
#include "engine/audio/mixer.hpp"

using namespace q::audio;

namespace {

constexpr int kRate = 48000, kSources = 64, kFrames = 1024;

std::vector<float> tone(int i) {
  std::vector<float> s(kRate);
  for (int k = 0; k < kRate; ++k) s[k] = float(0.01 * std::sin(2 * M_PI * (100 + 10 * i) * k / kRate));
  return s;
}

void BM_BareLoopbackRender(benchmark::State& state) {
  auto open = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
  auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
  ALCdevice* device = open(nullptr);
  const ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT,
                          ALC_FREQUENCY, kRate, 0};
  ALCcontext* context = alcCreateContext(device, attrs);
  alcMakeContextCurrent(context);
  std::vector<ALuint> buffers(kSources), sources(kSources);
  alGenBuffers(kSources, buffers.data());
  alGenSources(kSources, sources.data());
  for (int i = 0; i < kSources; ++i) {
    auto s = tone(i);
    alBufferData(buffers[i], AL_FORMAT_MONO_FLOAT32, s.data(), ALsizei(s.size() * sizeof(float)), kRate);
    alSourcei(sources[i], AL_BUFFER, ALint(buffers[i]));
    alSourcei(sources[i], AL_LOOPING, AL_TRUE);
    alSourcei(sources[i], AL_SOURCE_RELATIVE, AL_TRUE);
    alSourcePlay(sources[i]);
  }
  std::vector<float> out(kFrames * 2);
  for (auto _ : state) {
    render(device, out.data(), kFrames);
    benchmark::DoNotOptimize(out.data());
  }
  alDeleteSources(kSources, sources.data());
  alDeleteBuffers(kSources, buffers.data());
  alcMakeContextCurrent(nullptr);
  alcDestroyContext(context);
  alcCloseDevice(device);
}
BENCHMARK(BM_BareLoopbackRender);

void BM_MixerRender(benchmark::State& state) {
  Mixer mixer(MixerOptions{.output = false, .sampleRate = kRate});
  q::asio::io_context io;
  q::asio::co_spawn(io, mixer.init(), q::asio::detached);
  io.run();
  std::vector<std::shared_ptr<Source>> sources;
  for (int i = 0; i < kSources; ++i) {
    auto s = mixer.createSource(false);
    s->setSound(Sound::fromSamples(tone(i), 1, kRate));
    SourceProps p;
    p.loop = true;
    s->apply(p);
    s->play();
    sources.push_back(s);
  }
  std::vector<float> out(kFrames * 2);
  for (auto _ : state) {
    mixer.render(out.data(), kFrames);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MixerRender);

}  // namespace

BENCHMARK_MAIN();
