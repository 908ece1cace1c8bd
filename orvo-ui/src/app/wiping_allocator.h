// Freed memory that held a pasted secret is overwritten. ImGui keeps a pasted or typed text in
// temporaries of its own (the UTF-16 copy of a paste, buffers that grow), and the clipboard's
// libraries keep the text they read in buffers of theirs; all of them are freed without being
// cleared, so a lease pasted into a field would stay behind in freed memory.
#pragma once

namespace orvo::ui {

// Gives ImGui allocation functions that wipe every block whole before freeing it. ImGui's
// functions are process-wide: this is called before the first ImGui allocation (fonts or
// context) and may be called again. Blocks made by ImGui's own default functions may still be
// freed by these, and the other way round: both take the block from and give it back to the C
// heap, which knows each block's size.
void install_wiping_allocator();

// While it lives, the C heap overwrites every block it frees, whoever frees it, on every thread.
// A read of the clipboard goes through libraries that keep the text in buffers of their own (the
// X connection's, the reply's, the reader's) and free them without clearing them; made with one
// of these around it, the read leaves none of them behind. Small blocks are kept in a per-thread
// cache that skips the overwriting: when it goes, the cache of the calling thread is emptied,
// wiped and filled again, so the read runs on that thread. Other threads' blocks freed meanwhile
// are overwritten too, which costs them only the time.
class FreedMemoryOverwritten {
 public:
  FreedMemoryOverwritten();
  ~FreedMemoryOverwritten();
  FreedMemoryOverwritten(const FreedMemoryOverwritten&) = delete;
  FreedMemoryOverwritten& operator=(const FreedMemoryOverwritten&) = delete;
};

}  // namespace orvo::ui
