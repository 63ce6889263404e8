import type { en } from "./en";

// Every table has the shape of the English one.
type Shape<T> = { [K in keyof T]: T[K] extends string ? string : Shape<T[K]> };
export type TextTable = Shape<typeof en>;
export interface TextTree {
  [name: string]: string | TextTree;
}
