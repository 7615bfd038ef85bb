// Tells what answers on a local port: nothing, a Quillora platform service
// (its GET /api/service/info names it), or some other program. A plain
// connect is not enough: anything listening would be taken for the service.
#pragma once
#include <cstdint>
#include <string>

namespace q {

enum class PortHolder { Nothing, QuilloraService, OtherProgram };

// Bounded by timeoutMs for the connect and again for the answer; never
// throws. A program that accepts and stays silent counts as another program.
PortHolder probeLocalService(const std::string& host, std::uint16_t port, int timeoutMs = 1500);

}  // namespace q
