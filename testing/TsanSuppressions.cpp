// ThreadSanitizer suppressions of every test binary (linked in by tolvane_add_test in TSan
// builds). They name only libraries that are not built with ThreadSanitizer and synchronise their
// own threads in ways it cannot see; our own code and its hand-overs stay checked.
//
// called_from_lib makes TSan ignore the memory and lock calls (malloc, free, memcpy, mutexes)
// made from inside the library, which is the only part of an uninstrumented library it sees.
// Each entry must match at most one loaded library.
//
// - FFmpeg: its frame and slice threads hand buffers over through atomics.
// - The GL driver: Mesa's software renderer (llvmpipe) rasterises on threads of its own; the
//   driver (swrast_dri.so, in newer Mesa libgallium), its EGL/GLX front ends, the GL dispatch
//   table and the LLVM that compiles its shaders allocate, copy and free on those threads.
// - libgcc's unwinder: LLVM registers the unwind tables of every shader it compiles through
//   __register_frame_info_bases, whose object lock TSan sees locked again when two contexts on two
//   threads compile (the render queue and the display thread); the lock is libgcc's own. A shader
//   compiled while one of our locks is held (the ImGui lock around a strip or menu frame) shows as
//   a lock-order cycle through that lock, which TSan sees taken but not released.
// - oneTBB: OpenCV's dnn runs its layers on TBB's worker threads, which TBB hands work to and
//   tears down through its own lock-free queues.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libavcodec.so\n"
         "called_from_lib:libavutil.so\n"
         "called_from_lib:libswscale.so\n"
         "called_from_lib:libavformat.so\n"
         "called_from_lib:/swrast_dri.so\n"
         "called_from_lib:libgallium\n"
         "called_from_lib:libEGL_mesa.so\n"
         "called_from_lib:libGLX_mesa.so\n"
         "called_from_lib:libglapi.so\n"
         "called_from_lib:libLLVM\n"
         "called_from_lib:libtbb.so\n"
         "mutex:__register_frame_info_bases\n"
         "mutex:__deregister_frame_info_bases\n"
         "deadlock:__register_frame_info_bases\n"
         "deadlock:__deregister_frame_info_bases\n";
}
