// Large text buffers kept for reuse. A save of a big scene writes tens of
// megabytes of JSON into a fresh request body; on virtual machines every
// new 4 KiB page costs about 10 us to fault in, which made each save pay
// over 100 ms before a byte was written. The request body is handed back
// here once it has been sent, and the next save writes into the same pages.
#pragma once
#include <string>

namespace q {

// An empty buffer: a kept one when there is one, else a new one with room
// for 64 MiB reserved. Reserving only takes address space (pages are faulted
// in as they are written), and a body that grows by doubling instead would
// touch about twice its size in new pages and copy itself along the way.
std::string takeLargeBuffer();
// Keeps the buffer (emptied) when its capacity is from 1 MiB to 256 MiB; at
// most two are kept, the larger ones.
void recycleLargeBuffer(std::string&& buffer);
// How many buffers are kept now.
std::size_t keptLargeBuffers();

}  // namespace q
