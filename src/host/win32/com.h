// Small COM helpers of the windows host: an owning interface pointer, an apartment for a thread,
// objects of our own that count their references, and a runtime string that is freed (and,
// where it may hold a secret, zeroed) when it goes out of scope.
#pragma once

#include "platform/win32/windows_headers.h"

#include <atomic>
#include <cwchar>
#include <functional>
#include <objbase.h>
#include <string>
#include <utility>

namespace pellary::host::win32 {

// Owns one reference to a COM interface.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    // Takes over a reference the caller already holds.
    static ComPtr adopt(T* pointer) {
        ComPtr owned;
        owned.pointer_ = pointer;
        return owned;
    }
    // Adds a reference of its own.
    static ComPtr share(T* pointer) {
        if (pointer != nullptr) {
            pointer->AddRef();
        }
        return adopt(pointer);
    }
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr& other) : ComPtr(share(other.pointer_)) {}
    ComPtr& operator=(const ComPtr& other) {
        if (this != &other) {
            ComPtr copy(other);
            std::swap(pointer_, copy.pointer_);
        }
        return *this;
    }
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            pointer_ = std::exchange(other.pointer_, nullptr);
        }
        return *this;
    }

    void reset() {
        if (T* old = std::exchange(pointer_, nullptr)) {
            old->Release();
        }
    }
    // For an out-parameter: releases what is held first.
    T** out() {
        reset();
        return &pointer_;
    }
    [[nodiscard]] T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    T& operator*() const { return *pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

    // Another interface of the same object, or null.
    template <typename U>
    [[nodiscard]] ComPtr<U> query(const GUID& iid) const {
        ComPtr<U> other;
        if (pointer_ == nullptr ||
            FAILED(pointer_->QueryInterface(iid, reinterpret_cast<void**>(other.out())))) {
            return {};
        }
        return other;
    }

private:
    T* pointer_ = nullptr;
};

// A single-threaded COM apartment for the calling thread while it lives.
class Apartment {
public:
    Apartment()
        : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~Apartment() {
        if (SUCCEEDED(result_)) {
            CoUninitialize();
        }
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    [[nodiscard]] bool ready() const { return SUCCEEDED(result_); }
    [[nodiscard]] HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

// A COM object of ours implementing the interface `I`, answered for each of `iids` (an
// interface and the bases it derives from); it deletes itself when its last reference goes.
template <typename I, const GUID&... iids>
class ComObject : public I {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID asked, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if ((IsEqualGUID(asked, iids) || ...) || IsEqualGUID(asked, IID_IUnknown)) {
            *object = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> references_{1};
};

// A handler interface (its one method, Invoke, taking `Args`) carried out by a function. The
// reference it is made with belongs to the ComPtr that make() returns; the runtime takes its
// own.
template <typename Handler, const GUID& iid, typename... Args>
class Callback final : public ComObject<Handler, iid> {
public:
    using Function = std::function<HRESULT(Args...)>;
    [[nodiscard]] static ComPtr<Handler> make(Function function) {
        return ComPtr<Handler>::adopt(new Callback(std::move(function)));
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

private:
    explicit Callback(Function function) : function_(std::move(function)) {}
    Function function_;
};

// A string the runtime handed over; freed with CoTaskMemFree. Its text ends at its first NUL.
class RuntimeString {
public:
    RuntimeString() = default;
    ~RuntimeString() { reset(); }
    RuntimeString(const RuntimeString&) = delete;
    RuntimeString& operator=(const RuntimeString&) = delete;

    LPWSTR* out() {
        reset();
        return &text_;
    }
    [[nodiscard]] std::u16string_view view() const {
        return text_ == nullptr ? std::u16string_view()
                                : std::u16string_view(reinterpret_cast<const char16_t*>(text_),
                                                      std::wcslen(text_));
    }
    // Every unit the runtime allocated for the text: its size from the task allocator, which
    // may hold more than the text and its NUL (the rest of a text with a NUL in it, or slack).
    // The text and its NUL when the allocator does not know the size.
    [[nodiscard]] std::u16string_view allocation() const {
        if (text_ == nullptr) {
            return {};
        }
        const std::size_t least = std::wcslen(text_) + 1;
        std::size_t units = least;
        ComPtr<IMalloc> allocator;
        if (SUCCEEDED(CoGetMalloc(1, allocator.out())) && allocator) {
            const SIZE_T bytes = allocator->GetSize(text_);
            if (bytes != static_cast<SIZE_T>(-1) && bytes / sizeof(wchar_t) > least) {
                units = bytes / sizeof(wchar_t);
            }
        }
        return {reinterpret_cast<const char16_t*>(text_), units};
    }
    // Overwrites the whole allocation with zeros, then frees it: for a text that may hold a
    // password, also after a NUL.
    void wipe() {
        if (text_ != nullptr) {
            SecureZeroMemory(text_, allocation().size() * sizeof(wchar_t));
        }
        reset();
    }
    void reset() { CoTaskMemFree(std::exchange(text_, nullptr)); }

private:
    LPWSTR text_ = nullptr;
};

} // namespace pellary::host::win32
