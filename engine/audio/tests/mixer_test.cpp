// The mixer on OpenAL Soft's loopback device: what tests read is what a
// speaker would get.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "core/asio.hpp"
#include "engine/audio/mixer.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace q::audio {
namespace {

constexpr int kRate = 48000;

std::shared_ptr<Sound> sine(double seconds, double hz = 441, int channels = 1) {
  const auto frames = std::size_t(seconds * kRate);
  std::vector<float> s(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) s[i * channels + c] = float(std::sin(2 * M_PI * hz * double(i) / kRate));
  return Sound::fromSamples(std::move(s), channels, kRate);
}

// Peak of one channel over a rendered stretch.
float peak(const std::vector<float>& stereo, int channel) {
  float p = 0;
  for (std::size_t i = channel; i < stereo.size(); i += 2) p = std::max(p, std::abs(stereo[i]));
  return p;
}

class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(io, mixer.init(), [&](std::exception_ptr e) { ok = !e; });
    io.run();
    ASSERT_TRUE(ok);
  }
  Mixer mixer{MixerOptions{.output = false, .sampleRate = kRate}};
};

TEST_F(MixerTest, StereoSineRendersAtItsGainTimesListenerGain) {
  auto src = mixer.createSource(false);
  src->setSound(sine(1.0, 441, 2));
  struct Case {
    const char* what;
    double volume, master, game;
    bool muted;
    double expected;
  } cases[] = {
      {"unity", 1, 1, 1, false, 1},
      {"source volume", 0.5, 1, 1, false, 0.5},
      {"master times game gain", 1, 0.5, 0.5, false, 0.25},
      {"muted is silent", 1, 1, 1, true, 0},
      {"master clamps to 1", 0.4, 7, 1, false, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SourceProps p;
    p.volume = c.volume;
    p.loop = true;
    src->apply(p);
    mixer.setMasterVolume(c.master);
    mixer.setGain(c.game);
    mixer.setMuted(c.muted);
    ASSERT_TRUE(src->play());
    mixer.render(4800);  // let gain changes settle
    auto out = mixer.render(4800);
    EXPECT_NEAR(peak(out, 0), c.expected, 0.02);
    EXPECT_NEAR(peak(out, 1), c.expected, 0.02);
  }
}

TEST_F(MixerTest, MutingKeepsTheMasterVolume) {
  std::vector<std::string> events;
  mixer.onEvent = [&](const std::string& e, const Json&) { events.push_back(e); };
  mixer.setMasterVolume(0.3);
  mixer.setMuted(true);
  EXPECT_EQ(mixer.listenerGain(), 0);
  EXPECT_DOUBLE_EQ(mixer.getMasterVolume(), 0.3);
  mixer.setMuted(false);
  EXPECT_DOUBLE_EQ(mixer.listenerGain(), 0.3);
  EXPECT_EQ(events.size(), 6u);  // both events after each of the three updates
}

TEST_F(MixerTest, PanningMovesAMonoSoundBetweenChannels) {
  auto src = mixer.createSource(false);
  src->setSound(sine(1.0));
  for (double pan : {-1.0, 0.0, 1.0}) {
    SCOPED_TRACE(pan);
    SourceProps p;
    p.panning = pan;
    src->apply(p);
    src->play();
    mixer.render(2400);
    auto out = mixer.render(4800);
    const float l = peak(out, 0), r = peak(out, 1);
    if (pan < 0) {
      EXPECT_GT(l, 4 * r);
    } else if (pan > 0) {
      EXPECT_GT(r, 4 * l);
    } else {
      EXPECT_NEAR(l, r, 0.01);
    }
  }
}

TEST_F(MixerTest, PauseHoldsThePositionAndResumeContinues) {
  auto src = mixer.createSource(false);
  src->setSound(sine(2.0, 441, 2));
  src->play();
  mixer.render(kRate / 2);
  src->pause();
  const double at = src->position();
  EXPECT_NEAR(at, 0.5, 0.05);
  auto silent = mixer.render(kRate / 4);
  EXPECT_EQ(peak(silent, 0), 0);
  EXPECT_DOUBLE_EQ(src->position(), at);
  src->resume();
  mixer.render(kRate / 4);
  EXPECT_NEAR(src->position(), at + 0.25, 0.05);
}

TEST_F(MixerTest, ResumeDoesNotRestartASoundThatEnded) {
  auto src = mixer.createSource(false);
  src->setSound(sine(0.1, 441, 2));
  src->play();
  mixer.render(kRate / 5);
  EXPECT_FALSE(src->isPlaying());
  src->pause();
  src->resume();
  EXPECT_FALSE(src->isPlaying());
}

TEST_F(MixerTest, OffsetRateDetuneAndDuration) {
  auto src = mixer.createSource(false);
  src->setSound(sine(4.0, 441, 2));
  SourceProps p;
  p.offset = 1;
  p.playbackRate = 1;
  p.detune = 1200;  // an octave up: twice the speed
  p.duration = 0.5;
  src->apply(p);
  EXPECT_DOUBLE_EQ(pitchOf(1, 1200), 2);
  EXPECT_DOUBLE_EQ(pitchOf(0.5, -1200), 0.25);
  src->play();
  mixer.render(kRate / 10);
  EXPECT_NEAR(src->position(), 1.2, 0.03);
  for (int i = 0; i < 3; ++i) {
    mixer.render(kRate / 10);
    mixer.update(0.1);
  }
  EXPECT_FALSE(src->isPlaying());  // 0.3 s at double speed covers the 0.5 s
}

TEST_F(MixerTest, LoopSectionRepeatsOnlyThatPart) {
  auto src = mixer.createSource(false);
  src->setSound(sine(2.0, 441, 2));
  SourceProps p;
  p.loop = true;
  p.loopSection = true;
  p.loopStart = 0.5;
  p.loopEnd = 0.75;
  src->apply(p);
  src->play();
  for (int i = 0; i < 20; ++i) {
    mixer.render(kRate / 10);
    const double at = src->position();
    if (i >= 8) {
      EXPECT_TRUE(at >= 0.49 && at <= 0.76) << at;
    }
  }
  EXPECT_TRUE(src->isPlaying());
}

TEST_F(MixerTest, DistanceModelsAttenuatePositionalSources) {
  DistanceModel m;
  EXPECT_FALSE(parseDistanceModel("logarithmic", m));
  ASSERT_TRUE(parseDistanceModel("linear", m));
  auto src = mixer.createSource(true);
  src->setSound(sine(1.0));
  PositionalProps pp;
  pp.model = m;
  pp.refDistance = 1;
  pp.maxDistance = 10;
  pp.rolloffFactor = 1;
  src->applyPositional(pp);
  SourceProps p;
  p.loop = true;
  src->apply(p);
  auto level = [&](float distance) {
    src->setPosition(0, 0, -distance);
    src->play();
    mixer.render(2400);
    auto out = mixer.render(4800);
    return std::max(peak(out, 0), peak(out, 1));
  };
  const float near = level(1), mid = level(5.5f), far = level(20);
  EXPECT_NEAR(mid / near, 0.5, 0.05);
  EXPECT_NEAR(far, 0, 0.01);
}

TEST_F(MixerTest, AnalyserSeesTheToneAndSilence) {
  auto quiet = mixer.getAnalysis();
  EXPECT_EQ(*std::max_element(quiet.begin(), quiet.end()), 0);
  auto src = mixer.createSource(false);
  src->setSound(sine(1.0, 3000, 2));  // 3000 Hz lands in bin 3000 / (48000 / 512) = 32
  SourceProps p;
  p.volume = 0.01;  // quiet enough that neighbouring bins do not also saturate
  src->apply(p);
  src->play();
  for (int i = 0; i < 20; ++i) {
    mixer.render(512);
    mixer.getAnalysis();
  }
  auto bins = mixer.getAnalysis();
  const auto top = std::max_element(bins.begin(), bins.end()) - bins.begin();
  EXPECT_EQ(top, 32);
  EXPECT_GT(bins[32], 100);
  EXPECT_GT(bins[32], bins[29] + 20);
  EXPECT_LT(bins[200], 50);
}

TEST_F(MixerTest, DecodesFilesAndRejectsGarbage) {
  testing::ScratchDir dir("audio");
  const auto wav = dir / "tone.wav";
  SF_INFO info{};
  info.samplerate = 22050;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(f);
  std::vector<float> s(22050, 0.5f);
  sf_writef_float(f, s.data(), sf_count_t(s.size()));
  sf_close(f);
  std::string error;
  auto sound = Sound::decodeFile(wav, error);
  ASSERT_TRUE(sound) << error;
  EXPECT_NEAR(sound->duration(), 1.0, 1e-6);
  EXPECT_EQ(sound->sampleRate(), 22050);

  std::ofstream(dir / "bad.wav") << "RIFF not really";
  EXPECT_FALSE(Sound::decodeFile(dir / "bad.wav", error));
  EXPECT_FALSE(error.empty());
  std::vector<std::uint8_t> junk(100, 7);
  EXPECT_FALSE(Sound::decodeMemory(junk, error));
}

TEST_F(MixerTest, StopAudioIgnoresUnknownIds) {
  testing::LogCapture log;
  auto src = mixer.createSource(false);
  src->setSound(sine(1.0, 441, 2));
  src->play();
  mixer.stopAudio("nope");
  EXPECT_TRUE(src->isPlaying());
  EXPECT_TRUE(log.contains("no sound with id nope"));
  mixer.stopAudio(src->id());
  EXPECT_FALSE(src->isPlaying());
}

}  // namespace
}  // namespace q::audio
