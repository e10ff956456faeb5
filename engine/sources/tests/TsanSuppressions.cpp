// ThreadSanitizer suppressions of the sources' test binaries. FFmpeg's libraries are not built
// with ThreadSanitizer: their frame and slice threads hand buffers over through atomics TSan
// cannot see, so it reports their allocations and frees (made inside FFmpeg) as races. Our own
// hand-overs stay checked; FFmpeg's internals are left to FFmpeg.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libavcodec.so\n"
         "called_from_lib:libavutil.so\n"
         "called_from_lib:libswscale.so\n"
         "called_from_lib:libavformat.so\n";
}
