/*
 * Turns a request's answer into an event on the bus. Names in a small table emit their typed event
 * struct holding the answer. Other names emit the answer as a plain JSON argument, and a missing
 * answer emits just the name.
 */
#include "platform/client_events.hpp"

namespace q {

namespace {

// Answer-carrying events hold the answer as their one member.
template <class E>
void emitAnswer(EventBus& bus, Json answer) {
  bus.emitSync(E{std::move(answer)});
}

}  // namespace

void emitAnswerEvent(EventBus& bus, std::string_view name, std::optional<Json> answer) {
  using Emit = void (*)(EventBus&, Json);
  // The static table is built once, on the first call.
  static const NameTable<Emit> typed{
      {JobCreated::name, &emitAnswer<JobCreated>},
      {LoginTwoFactorCode::name, &emitAnswer<LoginTwoFactorCode>},
  };
  // With no answer, even a name in the table emits the bare name.
  const Emit* emit = answer ? typed.find(name) : nullptr;
  if (emit) {
    (*emit)(bus, std::move(*answer));
  } else if (answer) {
    bus.emitSync(name, std::move(*answer));
  } else {
    bus.emitSync(name);
  }
}

}  // namespace q
