-- How many times each task has been claimed. A claim stamps updated_at in
-- whole seconds only, so a task claimed twice within one second would read
-- the same after both; the count tells the claims apart, for a hand-back
-- tried again that must undo only the claim it was made for.
ALTER TABLE tasks ADD COLUMN claims INTEGER NOT NULL DEFAULT 0;
