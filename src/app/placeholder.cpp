// The main window arrives in its own change.
