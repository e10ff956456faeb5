#pragma once
// ProgramCache: linked GL programs shared by every plane that draws with the same shader texts,
// so that making an effect chain anew (a structure change, a chain switched back on) compiles
// nothing that was compiled before, and the software renderer keeps the machine code it made
// for a program (llvmpipe compiles a program's code at its first draw).
//
// Key: the vertex and fragment texts themselves (compared whole). The engine's contexts all
// belong to one share group for the life of the process (GLContext.h), so one cache per process
// is one per share group: a program built in one context is used in all.
//
// What a caller gets: a Shader of its own over the cached program (Shader::sharingProgram), with
// its own uniform objects, so a plane's values stay its own (every use sends all of them). The
// program lives as long as some Shader or the cache holds it.
//
// Failures: a build that fails is cached as a failure too and logged once, when it is built:
// asking again for the same texts returns nullptr without compiling or logging while the entry
// is kept.
//
// Bound: entries that no Shader uses (failures included) are kept for reuse up to
// kMaxIdleEntries, counted at each request; beyond that the least recently asked-for idle entries
// are evicted (their programs deleted). Entries in use are never evicted, so after a request the
// cache holds at most the programs in use plus kMaxIdleEntries (Shaders let go since then count
// at the next request).
//
// Threads: any thread with an engine context current (the render queue in the engine); one lock,
// held while a program is built (builds happen at structure changes, not per frame). Nothing
// waits on a file, the pipe or a message handler.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/render/GLObjects.h"
#include "engine/render/Shader.h"

namespace tolvane {

class ProgramCache {
 public:
  static constexpr size_t kMaxIdleEntries = 64;

  // The result of one build: a linked program, or none with the reason in `error` (one line).
  struct Built {
    GLProgram program;
    std::string error;
  };
  // Builds the program for a cache entry; called with an engine context current.
  using Builder = std::function<Built()>;

  static ProgramCache& shared();

  // A Shader of the caller's own over the program of these texts: built with `build` when the
  // cache has no entry for them (its failure logged once, as "<label>: <error>"), else taken from
  // the entry. nullptr when the build failed (now or before).
  std::shared_ptr<Shader> shaderFor(const std::string& vertexSource, const std::string& fragmentSource,
                                    std::string_view label, const Builder& build);
  // The same with the plain build: both stages compiled as they are and linked (Shader's build;
  // its own log lines say what failed).
  std::shared_ptr<Shader> shaderFor(const std::string& vertexSource, const std::string& fragmentSource);

  // Compiles both stages and links them. On failure no program, and `error` holds which stage
  // failed with the compiler's first error line ("fragment: 0:3(12): error: ...").
  static Built compileAndLink(const std::string& vertexSource, const std::string& fragmentSource);

  // For tests and benchmarks: entries held now, and builds run so far in this process.
  size_t size() const;
  uint64_t builds() const;

 private:
  struct Entry {
    std::shared_ptr<const GLProgram> program;  // nullptr: the build failed
    std::vector<Shader::UniformSlot> uniforms;
    std::list<const std::string*>::iterator recent;
  };

  // Moves the entry to the front of the recently-asked list.
  void touch(Entry& entry);
  // Evicts least recently asked-for idle entries beyond kMaxIdleEntries.
  void evictIdleLocked();
  static bool idle(const Entry& entry) { return !entry.program || entry.program.use_count() == 1; }

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // key: vertex text + '\0' + fragment text
  std::list<const std::string*> recent_;            // keys, most recently asked for first
  uint64_t builds_ = 0;
};

}  // namespace tolvane
