// SPDX-License-Identifier: Apache-2.0
// What a call under way leaves for the calls nested in it to find.
//
// Several operations call out to a daemon's hook, and the hook may call back
// into the same object (trans_finished() from inside process_line, queue_trans()
// from inside start()), so the outer call has to tell the nested one what it is
// doing and learn what the nested one did. That state belongs to the object,
// but the binary interface of these classes is fixed to the last data member
// and leaves no room for it. So it lives on the outer call's own stack, in a
// frame linked into a per-thread list for as long as the call runs: the list
// holds only calls under way on this thread, innermost first, and a frame never
// outlives its call.
//
//   struct Pass { const Foo* foo; bool again; };
//   using Passes = tarvex::internal::CallStack<Pass>;
//   Passes::Scope pass(this, false);     // in the outer call
//   Passes::find([this](const Pass& p) { return p.foo == this; });  // nested
//
// Each Frame type has a list of its own. Reaching a thread-local variable from
// a shared library may cost a call, so a user links one frame per call, not
// one per step of a loop.
#ifndef TARVEX_INTERNAL_CALL_STACK_H
#define TARVEX_INTERNAL_CALL_STACK_H

#include <utility>

namespace tarvex::internal {

template <typename Frame>
class CallStack {
 public:
  // Links a frame, built from `args`, in front of the list for the scope's
  // lifetime.
  class Scope {
   public:
    template <typename... Args>
    explicit Scope(Args&&... args) : frame{std::forward<Args>(args)...}, outer_(innermost_) {
      innermost_ = this;
    }
    ~Scope() { innermost_ = outer_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    Frame frame;

   private:
    friend class CallStack;
    Scope* outer_;
  };

  // The innermost frame that `match` accepts, or null.
  template <typename Match>
  static Frame* find(Match match) {
    for (Scope* s = innermost_; s != nullptr; s = s->outer_) {
      if (match(s->frame)) return &s->frame;
    }
    return nullptr;
  }

  // Calls `visit` on every frame, innermost first.
  template <typename Visit>
  static void each(Visit visit) {
    for (Scope* s = innermost_; s != nullptr; s = s->outer_) visit(s->frame);
  }

 private:
  static thread_local Scope* innermost_;
};

template <typename Frame>
thread_local typename CallStack<Frame>::Scope* CallStack<Frame>::innermost_ = nullptr;

}  // namespace tarvex::internal

#endif  // TARVEX_INTERNAL_CALL_STACK_H
