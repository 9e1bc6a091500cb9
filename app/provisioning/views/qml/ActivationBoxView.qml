import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.Provisioning

// The code box: the typed code, the "Activate" button (a progress indicator while an attempt
// runs), the hint for what was typed, and the outcome of the last attempt.
ColumnLayout {
    id: box
    objectName: "activationBox"
    readonly property ActivationBoxModel model: vm
    spacing: 8

    ActivationBoxModel { id: vm }

    RowLayout {
        spacing: 10
        TextField {
            id: field
            objectName: "activationCode"
            Layout.preferredWidth: 320
            Layout.maximumWidth: 320
            placeholderText: "Connection code, e.g. 120-X7K2Q9"
            font.family: "monospace"
            font.pixelSize: Theme.fontBody
            text: vm.text
            onTextEdited: vm.text = text
            onAccepted: vm.activate()
        }
        BusyIndicator {
            objectName: "activationWorking"
            visible: vm.working
            running: vm.working
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
        }
        ProminentButton {
            objectName: "activationButton"
            visible: !vm.working
            text: "Activate"
            enabled: vm.canActivate
            opacity: enabled ? 1.0 : 0.45
            onClicked: vm.activate()
        }
    }

    RowLayout {
        objectName: "activationHint"
        spacing: 4
        IconLabel {
            visible: vm.classification === "code"
            name: "checkmark.circle.fill"
            size: Theme.fontCaption + 2
            color: Theme.green
        }
        Text {
            objectName: "activationHintText"
            textFormat: Text.PlainText
            font.pixelSize: Theme.fontCaption
            color: vm.classification === "code" ? Theme.readableOn(Theme.green, Theme.window) : Theme.secondaryText
            text: vm.classification === "code" ? "Code from your administrator — type it exactly as you received it"
                : vm.classification === "empty" ? "Enter the connection code your administrator gave you."
                : "A code looks like 120-X7K2Q9: your extension, a hyphen, then the PIN."
        }
    }

    RowLayout {
        objectName: "activationOutcome"
        visible: vm.outcome.length > 0
        spacing: 4
        IconLabel {
            name: vm.outcome === "connected" ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
            size: Theme.fontCaption + 2
            color: vm.outcome === "connected" ? Theme.green : Theme.red
        }
        Text {
            objectName: "activationOutcomeText"
            Layout.maximumWidth: 420
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font.pixelSize: Theme.fontCaption
            color: Theme.readableOn(vm.outcome === "connected" ? Theme.green : Theme.red, Theme.window)
            text: vm.outcomeText
        }
    }
    // Extra height given by the host stays below the content.
    Item { Layout.fillHeight: true; implicitHeight: 0 }
}
