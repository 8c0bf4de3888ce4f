#pragma once

#include <cstdint>
#include <string>

namespace vlm {

enum class BoxButtons { Ok, OkCancel, AbortRetryIgnore };
enum class BoxIcon { None, Error, Information, Exclamation };
enum class BoxAnswer { Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5 };

// A window box is owned by the main window and has its own caption, buttons
// and icon; an application box has OK, no icon and the application's title.
enum class BoxOwner { Window, Application };

struct BoxRequest {
    std::string text;
    std::string caption;
    BoxButtons buttons = BoxButtons::Ok;
    BoxIcon icon = BoxIcon::None;
    BoxOwner owner = BoxOwner::Application;
    friend bool operator==(const BoxRequest&, const BoxRequest&) = default;
};

// The application's title: the executable's name without extension.
inline constexpr const char* kApplicationTitle = "VLM318FWUpdate";

inline BoxRequest ApplicationBox(std::string text) {
    return BoxRequest{std::move(text), kApplicationTitle, BoxButtons::Ok, BoxIcon::None, BoxOwner::Application};
}

inline BoxRequest WindowBox(std::string text, std::string caption, BoxButtons buttons = BoxButtons::Ok,
                            BoxIcon icon = BoxIcon::None) {
    return BoxRequest{std::move(text), std::move(caption), buttons, icon, BoxOwner::Window};
}

// Message boxes, as the lower layers need them. Callable from any thread; the
// call returns when the user has answered.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual BoxAnswer ShowBox(const BoxRequest& box) = 0;
};

// Boxes printed on standard error, for code that runs before a front end exists.
class StderrMessageBoxes final : public MessageBoxes {
public:
    BoxAnswer ShowBox(const BoxRequest& box) override;
};

}  // namespace vlm
