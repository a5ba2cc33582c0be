// The page's one shorthand for its elements.

// The element of id `id`, or null.
export const $ = (id) => document.getElementById(id);
