#pragma once
// Objects shared by counted pointers: the creator holds the first reference,
// every counted pointer that takes the object adds one, and the object
// deletes itself when the last one lets go.
#include <utility>

namespace btree {

class CountedObj {
public:
    CountedObj() = default;
    virtual ~CountedObj() = default;
    CountedObj(const CountedObj&) = delete;
    CountedObj& operator=(const CountedObj&) = delete;

    void AddRef() { ++m_References; }
    void Release() {
        if (--m_References == 0) delete this;
    }
    int References() const { return m_References; }

private:
    int m_References = 1;
};

// A counted pointer. Adopt takes over the creator's reference; copies add one.
template <class T>
class Counted {
public:
    Counted() = default;
    static Counted Adopt(T* object) {
        Counted pointer;
        pointer.m_Object = object;
        return pointer;
    }
    Counted(const Counted& other) : m_Object(other.m_Object) {
        if (m_Object) m_Object->AddRef();
    }
    Counted(Counted&& other) noexcept : m_Object(std::exchange(other.m_Object, nullptr)) {}
    Counted& operator=(Counted other) noexcept {
        std::swap(m_Object, other.m_Object);
        return *this;
    }
    ~Counted() { Reset(); }

    void Reset() {
        if (m_Object) std::exchange(m_Object, nullptr)->Release();
    }
    T* Get() const { return m_Object; }
    T* operator->() const { return m_Object; }
    T& operator*() const { return *m_Object; }
    explicit operator bool() const { return m_Object != nullptr; }

private:
    T* m_Object = nullptr;
};

} // namespace btree
