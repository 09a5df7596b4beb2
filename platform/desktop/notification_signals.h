#pragma once

#include <QObject>
#include <QString>

#include <functional>

// Receives the notification service's signals (D-Bus signals reach only
// slots) and hands them on to plain functions.
class NotificationSignals : public QObject {
    Q_OBJECT
public:
    std::function<void(uint id, const QString& action)> onAction;
    std::function<void(uint id, const QString& token)> onActivationToken;
    std::function<void(uint id)> onClosed;

public slots:
    void ActionInvoked(uint id, const QString& action)
    {
        if (onAction) onAction(id, action);
    }
    void ActivationToken(uint id, const QString& token)
    {
        if (onActivationToken) onActivationToken(id, token);
    }
    void NotificationClosed(uint id, uint /*reason*/)
    {
        if (onClosed) onClosed(id);
    }
};
