import QtQuick
import QtQuick.Layouts
import Talvane.UI
import Talvane.Provisioning

// The provisioning notices: an extension the administrator's side removed (dismissible, on
// every host at once), and, where the host allows it, the paused connection.
ColumnLayout {
    id: notices
    objectName: "provisioningNotices"
    property alias manager: vm.manager
    property bool includesPause: false
    readonly property ProvisioningPageModel model: vm
    spacing: 8

    ProvisioningPageModel { id: vm }

    NoticeBanner {
        objectName: "removedNotice"
        Layout.fillWidth: true
        visible: vm.closedSessionNotice.length > 0
        icon: "minus.circle.fill"
        title: "Extension removed"
        text: vm.closedSessionNotice
        dismissible: true
        onDismissed: vm.dismissNotice()
    }
    NoticeBanner {
        objectName: "pausedNotice"
        Layout.fillWidth: true
        visible: notices.includesPause && vm.showReprovisionBanner
        icon: "pause.circle.fill"
        title: "Connection to your administrator paused"
        text: "The app is checking with the server and carries on by itself. If your administrator removed this computer, enter a new code from them."
    }
    // Extra height given by the host stays below the content.
    Item { Layout.fillHeight: true; implicitHeight: 0 }
}
