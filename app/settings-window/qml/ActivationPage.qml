import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.Provisioning

// The "Activation" page: the provisioning notices (the paused connection included), the
// "Activate" box where the administrator's connection code is typed, and the extensions
// provisioned on this computer with their relay status and disconnects.
ScrollView {
    id: page
    objectName: "activationPage"
    property QtObject provisioningManager
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        x: 20
        width: page.availableWidth - 40
        spacing: 12

        ProvisioningNoticesView {
            manager: page.provisioningManager
            includesPause: true
            Layout.fillWidth: true
            Layout.topMargin: 12
        }

        Rectangle {
            objectName: "activateGroup"
            Layout.fillWidth: true
            implicitHeight: group.implicitHeight + 28
            radius: 8
            color: Theme.controlFill
            border.color: Theme.separator

            ColumnLayout {
                id: group
                x: 14
                y: 14
                width: parent.width - 28
                spacing: 8
                RowLayout {
                    spacing: 6
                    SettingsIcon { name: "key.fill"; size: 14; color: Theme.accent }
                    Label {
                        text: "Activate"
                        textFormat: Text.PlainText
                        font.bold: true
                        font.pixelSize: Theme.fontBody
                    }
                }
                // The code box's own hint asks for the code: this line says what it does.
                Label {
                    objectName: "activateExplanation"
                    text: "Connect this computer to your company's phone system with one code."
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: Theme.fontCaption
                    color: Theme.secondaryText
                    Layout.fillWidth: true
                }
                ActivationBoxView { Layout.fillWidth: true }
            }
        }

        ActivationConnectionsView {
            manager: page.provisioningManager
            Layout.fillWidth: true
            Layout.bottomMargin: 12
        }
    }
}
