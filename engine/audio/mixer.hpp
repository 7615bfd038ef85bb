// The game's audio mixer (`audio`): one OpenAL Soft context rendered through
// its loopback device. The mixer pulls the rendered samples itself (into an
// SDL audio device, or into a test's buffer), so the analyser sees exactly
// what is heard and a machine without sound hardware still runs, silently.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/analyser.hpp"
#include "engine/scene/script_methods.hpp"
#include "engine/subsystems.hpp"

namespace q::audio {

// A decoded sound in an OpenAL buffer (interleaved float samples kept for
// the per-source copies a loop section needs).
class Sound {
 public:
  ~Sound();
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;

  // Decodes any format libsndfile reads; null and `error` set when it cannot.
  static std::shared_ptr<Sound> decodeFile(const std::filesystem::path& path, std::string& error);
  static std::shared_ptr<Sound> decodeMemory(const std::vector<std::uint8_t>& bytes, std::string& error);
  static std::shared_ptr<Sound> fromSamples(std::vector<float> interleaved, int channels, int sampleRate);

  unsigned buffer() const { return buffer_; }
  int channels() const { return channels_; }
  int sampleRate() const { return sampleRate_; }
  std::size_t frames() const { return samples_.size() / channels_; }
  double duration() const { return double(frames()) / sampleRate_; }
  const std::vector<float>& samples() const { return samples_; }

 private:
  Sound() = default;
  unsigned buffer_ = 0;
  int channels_ = 1, sampleRate_ = 44100;
  std::vector<float> samples_;
};

enum class DistanceModel { Linear, Inverse, Exponential };
// "linear", "inverse", "exponential"; false for anything else.
bool parseDistanceModel(const std::string& name, DistanceModel& out);

struct SourceProps {
  bool loop = false;
  bool loopSection = false;
  double loopStart = 0, loopEnd = 0;  // seconds
  double offset = 0;                  // seconds
  double duration = 0;                // seconds, 0 = to the end
  double detune = 0;                  // cents
  double panning = 0;                 // -1 left .. 1 right
  double volume = 1;
  double playbackRate = 1;
};

struct PositionalProps {
  double refDistance = 1, maxDistance = 10000, rolloffFactor = 1;
  DistanceModel model = DistanceModel::Inverse;
  bool directional = false;
  double coneInnerAngle = 360, coneOuterAngle = 360, coneOuterGain = 0;
};

// pitch = rate x 2^(detune/1200)
double pitchOf(double playbackRate, double detuneCents);

class Mixer;

// One playing voice; made by the mixer, driven by an Audio node.
class Source {
 public:
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::string& id() const { return id_; }
  bool positional() const { return positional_; }
  void setSound(std::shared_ptr<Sound> sound);  // null clears
  const std::shared_ptr<Sound>& sound() const { return sound_; }
  void apply(const SourceProps& props);
  void applyPositional(const PositionalProps& props);
  void setPosition(float x, float y, float z);
  void setDirection(float x, float y, float z);
  bool autoplay = false;

  // False (and nothing happens) without a sound.
  bool play();
  void stop();
  void pause();   // remembers that it paused a playing source
  void resume();  // restarts only a source paused by pause()
  bool isPlaying() const;
  bool isPaused() const;
  double position() const;  // seconds into the sound
  // Ends the sound once it has played for its duration (per played frame).
  void tick(double seconds);

 private:
  friend class Mixer;
  Source(Mixer& mixer, std::string id, bool positional);
  void attachBuffer();


  Mixer& mixer_;
  std::string id_;
  bool positional_;
  unsigned source_ = 0, ownBuffer_ = 0;
  std::shared_ptr<Sound> sound_;
  SourceProps props_;
  bool pausedByUs_ = false;
  double playedFor_ = 0;
};

struct MixerOptions {
  // Send the rendered sound to the machine's audio device (SDL). Off in
  // tests, which call render() themselves.
  bool output = true;
  int sampleRate = 48000;
};

class Mixer : public engine::AudioMixer, public engine::ScriptMethods {
 public:
  explicit Mixer(MixerOptions options = {});
  ~Mixer() override;

  Task<void> init() override;
  void destroy() override;
  bool ready() const { return device_ != nullptr; }

  void setMasterVolume(double v);  // clamped to 0..1
  double getMasterVolume() const { return masterVolume_; }
  void setMuted(bool muted) override;
  bool getMuted() const { return muted_; }
  void setGain(double g);  // per game, from the AudioListener node
  double getGain() const { return gain_; }
  double listenerGain() const;
  void setListenerTransform(const std::array<float, 3>& position, const std::array<float, 3>& forward,
                            const std::array<float, 3>& up);

  // Gain events: `audio:muted:changed` and `audio:volume:changed` after every
  // gain update.
  std::function<void(const std::string& event, const Json& value)> onEvent;

  std::shared_ptr<Source> createSource(bool positional);
  void stopAll();
  void stopAudio(const std::string& id);  // unknown ids are logged and ignored

  // Once a played frame: ends sources whose duration has run out.
  void update(double deltaSeconds);

  // The 256 bins (0..255) of the last 512 rendered samples.
  std::array<std::uint8_t, Analyser::kBins> getAnalysis();
  // The scripts' `getAnalysis`, as a list of numbers.
  std::optional<Json> scriptCall(const std::string& method, const Json& args) override;

  // Renders `frames` stereo frames (interleaved floats) and feeds the
  // analyser; what the output device calls, and what tests read.
  void render(float* out, int frames);
  std::vector<float> render(int frames);
  int sampleRate() const { return options_.sampleRate; }

 private:
  friend class Source;
  void applyGain();
  void openOutput();

  MixerOptions options_;
  void* device_ = nullptr;   // ALCdevice
  void* context_ = nullptr;  // ALCcontext
  unsigned sdlDevice_ = 0;
  double masterVolume_ = 1, gain_ = 1;
  bool muted_ = false;
  std::mutex renderMutex_;
  Analyser analyser_;
  std::map<std::string, std::weak_ptr<Source>> sources_;
  std::uint64_t nextId_ = 1;
};

}  // namespace q::audio
