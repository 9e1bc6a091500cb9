import QtQuick
import Talvane.UI

// The stored accounts cannot be read now (their key is out of reach): the banner says they are
// there, locked, and what to do; "Try Again" asks the keyring once more.
Banner {
    id: locked
    signal tryAgain()
    // Try Again is under way: the button waits until the keychain has answered.
    property bool trying: false

    objectName: "accountsLockedBanner"
    iconName: "lock.fill"
    tint: Theme.orange
    maxLines: 0

    PlainButton {
        objectName: "retryLockedAccountsButton"
        text: locked.trying ? "Trying…" : "Try Again"
        enabled: !locked.trying
        // The strip's orange darkened until it reads at 4.5:1 on the button's white.
        foreground: Theme.orangeFill
        fontSize: 11
        leftPadding: 10
        rightPadding: 10
        topPadding: 4
        bottomPadding: 4
        background: Rectangle { radius: 6; color: "white" }
        onClicked: locked.tryAgain()
    }
}
