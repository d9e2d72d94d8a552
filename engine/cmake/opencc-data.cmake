# Filled in with the embedded OpenCC data.
