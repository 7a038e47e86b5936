// The liveness token of the whole system. An object, or one period of its work such as one
// request, holds a Lifetime; whatever may run after it has gone (posted work, a completion, the
// code that goes on after raising an event) keeps a token of it and does nothing once the token
// has expired.
#pragma once

#include <memory>

namespace base {

class Lifetime {
  public:
    // What later work keeps: whether the lifetime it was taken from still runs.
    class Token {
      public:
        Token() = default;  // expired from the start
        bool alive() const { return !flag_.expired(); }

      private:
        friend class Lifetime;
        explicit Token(const std::shared_ptr<const char>& flag) : flag_(flag) {}
        std::weak_ptr<const char> flag_;
    };

    Lifetime() : flag_(std::make_shared<const char>(0)) {}
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;
    ~Lifetime() = default;  // every token expires

    Token token() const { return Token(flag_); }
    // Ends this period and begins the next: the tokens taken so far expire.
    void renew() { flag_ = std::make_shared<const char>(0); }
    // Ends it for good, before the owner's own teardown: every token expires, later ones too.
    void end() { flag_.reset(); }
    bool ended() const { return flag_ == nullptr; }

  private:
    std::shared_ptr<const char> flag_;
};

}  // namespace base
