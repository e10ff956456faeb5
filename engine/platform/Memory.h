#pragma once
// How the process's heap treats freed memory.

namespace tolvane {

// Keeps freed blocks of up to 32 MiB in the process for the next allocations instead of handing
// each back to the system (the C library's default for blocks over 128 KiB, which it then raises
// as it goes) and trims the heap only when more than 1 GiB lies unused at its top. A video engine
// allocates the same large blocks over and over (decoders' frame pools, pictures, GL textures and
// buffers of the clips it starts); memory handed back is zeroed and faulted in again page by page
// when the next clip starts, which stalls the decoders and the render queue. The process keeps
// its high-water mark instead. Call once, first thing in main(); true when the heap took it
// (a sanitizer's allocator does not).
bool keepFreedMemoryForReuse();

}  // namespace tolvane
