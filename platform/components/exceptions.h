#pragma once

#include <exception>
#include <string>

// Every class with events or owned components derives from TObject, so a
// handler can be told which object raised it.
class TObject {
public:
    virtual ~TObject() = default;
};

// The exceptions the programs raise on purpose. The application object shows
// any Exception that escapes a handler in the error box, except EAbort.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) {}
    const char* what() const noexcept override { return Message.c_str(); }

    std::string Message;
};

// A text that is not a number.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// Ends a handler silently: the error box never shows it.
class EAbort : public Exception {
public:
    using Exception::Exception;
};

// The socket layer could not be started or stopped.
class ESocketError : public Exception {
public:
    using Exception::Exception;
};
