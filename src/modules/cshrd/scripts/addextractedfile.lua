-- One more extracted file under the root archive, with its size, and one more
-- direct child of its parent; a directory counts like a file.
addToField(KEYS[1], ALL_LEVELS_ARCHIVE_NUMBER, '1')
addToField(KEYS[1], ALL_LEVELS_ARCHIVE_SIZE, ARGV[1])
addToField(KEYS[2], TOTAL_EXTRACTED_COUNT, '1')
addToField(KEYS[2], DIRECT_CHILD_EXTRACTED_FILES, '1')
return 1
