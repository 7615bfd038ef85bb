#include "engine/audio/mixer.hpp"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <SDL.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/log.hpp"
#include "engine/audio/audio_nodes.hpp"

namespace q::audio {

namespace {

LPALCLOOPBACKOPENDEVICESOFT openLoopback = nullptr;
LPALCISRENDERFORMATSUPPORTEDSOFT renderFormatSupported = nullptr;
LPALCRENDERSAMPLESSOFT renderSamples = nullptr;

ALCdevice* dev(void* p) { return static_cast<ALCdevice*>(p); }

// libsndfile reads memory through these callbacks.
struct MemoryFile {
  const std::vector<std::uint8_t>* bytes;
  sf_count_t pos = 0;
};
sf_count_t memLength(void* u) { return sf_count_t(static_cast<MemoryFile*>(u)->bytes->size()); }
sf_count_t memSeek(sf_count_t offset, int whence, void* u) {
  auto* m = static_cast<MemoryFile*>(u);
  sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : sf_count_t(m->bytes->size());
  m->pos = std::clamp<sf_count_t>(base + offset, 0, sf_count_t(m->bytes->size()));
  return m->pos;
}
sf_count_t memRead(void* ptr, sf_count_t count, void* u) {
  auto* m = static_cast<MemoryFile*>(u);
  count = std::min(count, sf_count_t(m->bytes->size()) - m->pos);
  std::memcpy(ptr, m->bytes->data() + m->pos, std::size_t(count));
  m->pos += count;
  return count;
}
sf_count_t memWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t memTell(void* u) { return static_cast<MemoryFile*>(u)->pos; }

std::shared_ptr<Sound> readAll(SNDFILE* file, const SF_INFO& info, std::string& error) {
  if (!file) {
    error = sf_strerror(nullptr);
    return nullptr;
  }
  if (info.channels < 1 || info.channels > 2 || info.frames <= 0 || info.samplerate <= 0) {
    error = info.frames <= 0 ? "the sound is empty" : "only mono and stereo sounds are supported";
    sf_close(file);
    return nullptr;
  }
  std::vector<float> samples(std::size_t(info.frames) * std::size_t(info.channels));
  const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  samples.resize(std::size_t(std::max<sf_count_t>(got, 0)) * std::size_t(info.channels));
  if (samples.empty()) {
    error = "no samples could be decoded";
    return nullptr;
  }
  return Sound::fromSamples(std::move(samples), info.channels, info.samplerate);
}

}  // namespace

// ---- Sound ----

Sound::~Sound() {
  if (buffer_ && alcGetCurrentContext()) alDeleteBuffers(1, &buffer_);
}

std::shared_ptr<Sound> Sound::fromSamples(std::vector<float> interleaved, int channels, int sampleRate) {
  std::shared_ptr<Sound> s(new Sound());
  s->channels_ = channels;
  s->sampleRate_ = sampleRate;
  s->samples_ = std::move(interleaved);
  if (alcGetCurrentContext()) {
    alGenBuffers(1, &s->buffer_);
    alBufferData(s->buffer_, channels == 2 ? AL_FORMAT_STEREO_FLOAT32 : AL_FORMAT_MONO_FLOAT32,
                 s->samples_.data(), ALsizei(s->samples_.size() * sizeof(float)), sampleRate);
  }
  return s;
}

std::shared_ptr<Sound> Sound::decodeFile(const std::filesystem::path& path, std::string& error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    error = sf_strerror(nullptr);
    return nullptr;
  }
  return readAll(file, info, error);
}

std::shared_ptr<Sound> Sound::decodeMemory(const std::vector<std::uint8_t>& bytes, std::string& error) {
  SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
  MemoryFile mem{&bytes};
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &mem);
  if (!file) {
    error = sf_strerror(nullptr);
    return nullptr;
  }
  return readAll(file, info, error);
}

bool parseDistanceModel(const std::string& name, DistanceModel& out) {
  if (name == "linear") out = DistanceModel::Linear;
  else if (name == "inverse") out = DistanceModel::Inverse;
  else if (name == "exponential") out = DistanceModel::Exponential;
  else return false;
  return true;
}

double pitchOf(double playbackRate, double detuneCents) { return playbackRate * std::pow(2.0, detuneCents / 1200); }

// ---- Source ----

Source::Source(Mixer& mixer, std::string id, bool positional)
    : mixer_(mixer), id_(std::move(id)), positional_(positional) {
  if (!mixer_.ready()) return;
  alGenSources(1, &source_);
  if (!positional_) {
    // Heard where the panner puts it, at no distance.
    alSourcei(source_, AL_SOURCE_RELATIVE, AL_TRUE);
    alSourcef(source_, AL_ROLLOFF_FACTOR, 0);
  }
}

Source::~Source() {
  if (!mixer_.ready()) return;
  alSourceStop(source_);
  alSourcei(source_, AL_BUFFER, 0);
  alDeleteSources(1, &source_);
  if (ownBuffer_) alDeleteBuffers(1, &ownBuffer_);
}

void Source::setSound(std::shared_ptr<Sound> sound) {
  sound_ = std::move(sound);
  attachBuffer();
}

// A loop section is a property of the buffer in OpenAL, so a source with one
// plays its own copy of the sound.
void Source::attachBuffer() {
  if (!source_) return;
  alSourceStop(source_);
  alSourcei(source_, AL_BUFFER, 0);
  if (ownBuffer_) {
    alDeleteBuffers(1, &ownBuffer_);
    ownBuffer_ = 0;
  }
  if (!sound_ || !sound_->buffer()) return;
  const auto frames = ALint(sound_->frames());
  ALint start = 0, end = frames;
  if (props_.loopSection) {
    start = std::clamp(ALint(props_.loopStart * sound_->sampleRate()), 0, frames);
    end = props_.loopEnd > 0 ? std::clamp(ALint(props_.loopEnd * sound_->sampleRate()), 0, frames) : frames;
  }
  unsigned buffer = sound_->buffer();
  if (props_.loopSection && start < end && (start > 0 || end < frames)) {
    alGenBuffers(1, &ownBuffer_);
    const auto& s = sound_->samples();
    alBufferData(ownBuffer_, sound_->channels() == 2 ? AL_FORMAT_STEREO_FLOAT32 : AL_FORMAT_MONO_FLOAT32, s.data(),
                 ALsizei(s.size() * sizeof(float)), sound_->sampleRate());
    const ALint points[2] = {start, end};
    alBufferiv(ownBuffer_, AL_LOOP_POINTS_SOFT, points);
    buffer = ownBuffer_;
  }
  alSourcei(source_, AL_BUFFER, ALint(buffer));
  // A stereo sound in the middle keeps its channels as they are.
  const bool direct = !positional_ && sound_->channels() == 2 && props_.panning == 0;
  alSourcei(source_, AL_DIRECT_CHANNELS_SOFT, direct ? AL_TRUE : AL_FALSE);
}

void Source::apply(const SourceProps& props) {
  const bool rebuffer = props.loopSection != props_.loopSection || props.loopStart != props_.loopStart ||
                        props.loopEnd != props_.loopEnd || (props.panning == 0) != (props_.panning == 0);
  props_ = props;
  if (!source_) return;
  alSourcei(source_, AL_LOOPING, props.loop ? AL_TRUE : AL_FALSE);
  alSourcef(source_, AL_PITCH, float(std::clamp(pitchOf(props.playbackRate, props.detune), 0.0001, 1e4)));
  alSourcef(source_, AL_GAIN, float(std::max(0.0, props.volume)));
  if (!positional_) {
    const double angle = std::clamp(props.panning, -1.0, 1.0) * M_PI / 2;
    alSource3f(source_, AL_POSITION, float(std::sin(angle)), 0, float(-std::cos(angle)));
  }
  if (rebuffer && sound_) {
    const bool wasPlaying = isPlaying();
    const double at = position();
    attachBuffer();
    if (wasPlaying) {
      alSourcef(source_, AL_SEC_OFFSET, float(at));
      alSourcePlay(source_);
    }
  }
}

void Source::applyPositional(const PositionalProps& p) {
  if (!source_ || !positional_) return;
  alSourcef(source_, AL_REFERENCE_DISTANCE, float(p.refDistance));
  alSourcef(source_, AL_MAX_DISTANCE, float(p.maxDistance));
  alSourcef(source_, AL_ROLLOFF_FACTOR, float(p.rolloffFactor));
  // The web's linear model has no clamping to the reference distance
  // below it either way; the clamped forms match its other two.
  const ALenum model = p.model == DistanceModel::Linear    ? AL_LINEAR_DISTANCE_CLAMPED
                       : p.model == DistanceModel::Inverse ? AL_INVERSE_DISTANCE_CLAMPED
                                                           : AL_EXPONENT_DISTANCE_CLAMPED;
  alSourcei(source_, AL_DISTANCE_MODEL, model);
  alSourcef(source_, AL_CONE_INNER_ANGLE, float(p.directional ? p.coneInnerAngle : 360));
  alSourcef(source_, AL_CONE_OUTER_ANGLE, float(p.directional ? p.coneOuterAngle : 360));
  alSourcef(source_, AL_CONE_OUTER_GAIN, float(p.directional ? p.coneOuterGain : 1));
}

void Source::setPosition(float x, float y, float z) {
  if (source_ && positional_) alSource3f(source_, AL_POSITION, x, y, z);
}
void Source::setDirection(float x, float y, float z) {
  if (source_ && positional_) alSource3f(source_, AL_DIRECTION, x, y, z);
}

bool Source::play() {
  if (!source_ || !sound_) return false;
  alSourceStop(source_);
  alSourceRewind(source_);
  alSourcef(source_, AL_SEC_OFFSET, float(std::clamp(props_.offset, 0.0, sound_->duration())));
  alSourcePlay(source_);
  pausedByUs_ = false;
  playedFor_ = 0;
  return true;
}

void Source::stop() {
  pausedByUs_ = false;
  if (source_) alSourceStop(source_);
}

void Source::pause() {
  if (!isPlaying()) return;
  alSourcePause(source_);
  pausedByUs_ = true;
}

void Source::resume() {
  if (!pausedByUs_ || !source_) return;
  pausedByUs_ = false;
  alSourcePlay(source_);
}

bool Source::isPlaying() const {
  if (!source_) return false;
  ALint state = 0;
  alGetSourcei(source_, AL_SOURCE_STATE, &state);
  return state == AL_PLAYING;
}

bool Source::isPaused() const { return pausedByUs_; }

double Source::position() const {
  if (!source_) return 0;
  ALfloat at = 0;
  alGetSourcef(source_, AL_SEC_OFFSET, &at);
  return at;
}

void Source::tick(double seconds) {
  if (props_.duration <= 0 || !isPlaying()) return;
  playedFor_ += seconds * pitchOf(props_.playbackRate, props_.detune);
  if (playedFor_ >= props_.duration) stop();
}

// ---- Mixer ----

Mixer::Mixer(MixerOptions options) : options_(options) {}

Mixer::~Mixer() { destroy(); }

Task<void> Mixer::init() {
  if (device_) co_return;
  registerAudioNodes();
  if (!openLoopback) {
    openLoopback = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    renderFormatSupported = reinterpret_cast<LPALCISRENDERFORMATSUPPORTEDSOFT>(
        alcGetProcAddress(nullptr, "alcIsRenderFormatSupportedSOFT"));
    renderSamples = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
  }
  if (!openLoopback || !renderSamples) throw std::runtime_error("OpenAL Soft has no loopback device");
  ALCdevice* device = openLoopback(nullptr);
  if (!device) throw std::runtime_error("could not open the audio loopback device");
  const ALCint attrs[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT,
                          ALC_FREQUENCY, options_.sampleRate, 0};
  ALCcontext* context = alcCreateContext(device, attrs);
  if (!context || !alcMakeContextCurrent(context)) {
    if (context) alcDestroyContext(context);
    alcCloseDevice(device);
    throw std::runtime_error("could not create the audio context");
  }
  device_ = device;
  context_ = context;
  // Sources choose their own distance model.
  alEnable(AL_SOURCE_DISTANCE_MODEL);
  applyGain();
  if (options_.output) openOutput();
  co_return;
}

void Mixer::openOutput() {
  static bool warned = false;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    if (!warned) log::warn(std::string("Audio: no audio device, the game plays silently: ") + SDL_GetError());
    warned = true;
    return;
  }
  SDL_AudioSpec want{}, have{};
  want.freq = options_.sampleRate;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = 1024;
  want.userdata = this;
  want.callback = [](void* self, Uint8* stream, int len) {
    static_cast<Mixer*>(self)->render(reinterpret_cast<float*>(stream), len / int(2 * sizeof(float)));
  };
  sdlDevice_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (!sdlDevice_) {
    if (!warned) log::warn(std::string("Audio: no audio device, the game plays silently: ") + SDL_GetError());
    warned = true;
    return;
  }
  SDL_PauseAudioDevice(sdlDevice_, 0);
}

void Mixer::destroy() {
  if (sdlDevice_) {
    SDL_CloseAudioDevice(sdlDevice_);
    sdlDevice_ = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  if (!device_) return;
  for (auto& [id, weak] : sources_)
    if (auto s = weak.lock()) s->stop();
  sources_.clear();
  if (alcGetCurrentContext() == context_) alcMakeContextCurrent(nullptr);
  alcDestroyContext(static_cast<ALCcontext*>(context_));
  alcCloseDevice(dev(device_));
  device_ = context_ = nullptr;
}

double Mixer::listenerGain() const { return muted_ ? 0 : masterVolume_ * gain_; }

void Mixer::applyGain() {
  if (device_) alListenerf(AL_GAIN, float(listenerGain()));
  if (onEvent) {
    onEvent("audio:muted:changed", muted_);
    onEvent("audio:volume:changed", masterVolume_);
  }
}

void Mixer::setMasterVolume(double v) {
  masterVolume_ = std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : masterVolume_;
  applyGain();
}

void Mixer::setMuted(bool muted) {
  muted_ = muted;
  applyGain();
}

void Mixer::setGain(double g) {
  gain_ = std::isfinite(g) ? std::max(0.0, g) : gain_;
  applyGain();
}

void Mixer::setListenerTransform(const std::array<float, 3>& p, const std::array<float, 3>& f,
                                 const std::array<float, 3>& u) {
  if (!device_) return;
  alListener3f(AL_POSITION, p[0], p[1], p[2]);
  const ALfloat orientation[6] = {f[0], f[1], f[2], u[0], u[1], u[2]};
  alListenerfv(AL_ORIENTATION, orientation);
}

std::shared_ptr<Source> Mixer::createSource(bool positional) {
  std::shared_ptr<Source> s(new Source(*this, "audio" + std::to_string(nextId_++), positional));
  // Drop entries of sources that are gone.
  std::erase_if(sources_, [](const auto& e) { return e.second.expired(); });
  sources_[s->id()] = s;
  return s;
}

void Mixer::stopAll() {
  for (auto& [id, weak] : sources_)
    if (auto s = weak.lock()) s->stop();
}

void Mixer::stopAudio(const std::string& id) {
  auto it = sources_.find(id);
  auto s = it == sources_.end() ? nullptr : it->second.lock();
  if (!s) {
    log::warn("Audio: no sound with id " + id);
    return;
  }
  s->stop();
}

void Mixer::update(double deltaSeconds) {
  for (auto& [id, weak] : sources_)
    if (auto s = weak.lock()) s->tick(deltaSeconds);
}

void Mixer::render(float* out, int frames) {
  std::lock_guard lock(renderMutex_);
  if (!device_) {
    std::fill(out, out + 2 * frames, 0.f);
    return;
  }
  renderSamples(dev(device_), out, frames);
  // No allocation here: this runs on the audio device's thread.
  float mono[256];
  for (int start = 0; start < frames; start += 256) {
    const int n = std::min(256, frames - start);
    for (int i = 0; i < n; ++i) mono[i] = 0.5f * (out[2 * (start + i)] + out[2 * (start + i) + 1]);
    analyser_.push(mono, n);
  }
}

std::vector<float> Mixer::render(int frames) {
  std::vector<float> out(std::size_t(frames) * 2);
  render(out.data(), frames);
  return out;
}

std::array<std::uint8_t, Analyser::kBins> Mixer::getAnalysis() {
  std::lock_guard lock(renderMutex_);
  return analyser_.bytes();
}

std::optional<Json> Mixer::scriptCall(const std::string& method, const Json&) {
  if (method != "getAnalysis") return std::nullopt;
  Json out = Json::array();
  for (auto v : getAnalysis()) out.push_back(int(v));
  return out;
}

}  // namespace q::audio
