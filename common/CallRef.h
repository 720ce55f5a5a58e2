// A callable handed to a function that calls it before returning, by
// reference: unlike std::function, it never copies the callable nor
// allocates (a lambda taking a few locals by reference outgrows
// std::function's inline room, and a read path would pay an allocation per
// request for it).
#pragma once

#include <type_traits>
#include <utility>

template <typename Signature>
class CallRef;

template <typename R, typename... Args>
class CallRef<R(Args...)> {
public:
    // The callable must outlive the call it is handed to (a temporary
    // lambda in the call's own argument list does).
    template <typename F, typename = std::enable_if_t<!std::is_same<std::decay_t<F>, CallRef>::value>>
    CallRef(F&& callable)  // NOLINT: converting, as std::function's is
        : m_pCallable(const_cast<void*>(static_cast<const void*>(&callable))),
          m_pInvoke([](void* callable, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(callable))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return m_pInvoke(m_pCallable, std::forward<Args>(args)...); }

private:
    void* m_pCallable;
    R (*m_pInvoke)(void*, Args...);
};
